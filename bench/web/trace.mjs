// Where a benchmark's time goes in chromium: a performance trace and a CPU
// profile of one step, reduced to the renderer main thread's self time by
// trace event (script, style, layout, paint, ...) and by script function.
// Used by chat.mjs when BENCH_PROFILE=1.

async function readStream(cdp, handle) {
  let text = "";
  for (;;) {
    const r = await cdp.send("IO.read", { handle, size: 1 << 20 });
    text += r.base64Encoded ? Buffer.from(r.data, "base64").toString("utf8") : r.data;
    if (r.eof) break;
  }
  await cdp.send("IO.close", { handle });
  return JSON.parse(text);
}

/** Self time per event name on the renderer's main thread (complete events only). */
function mainThreadSelf(events) {
  const names = events.filter((e) => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain");
  const main = new Set(names.map((e) => `${e.pid}:${e.tid}`));
  const spans = events
    .filter((e) => main.has(`${e.pid}:${e.tid}`) && e.ph === "X" && typeof e.dur === "number")
    .sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const self = new Map();
  const stack = [];
  let busy = 0;
  const close = (upTo) => {
    while (stack.length && stack[stack.length - 1].end <= upTo) {
      const s = stack.pop();
      self.set(s.name, (self.get(s.name) ?? 0) + s.self);
    }
  };
  for (const e of spans) {
    close(e.ts);
    const parent = stack[stack.length - 1];
    if (parent) parent.self -= e.dur;
    else busy += e.dur;
    stack.push({ name: e.name, end: e.ts + e.dur, self: e.dur });
  }
  close(Infinity);
  return {
    busy: busy / 1000,
    self: [...self.entries()].map(([name, us]) => ({ name, ms: us / 1000 })).sort((a, b) => b.ms - a.ms),
  };
}

/** Self time per script function from a CPU profile. */
function functionSelf(profile) {
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const self = new Map();
  for (let i = 0; i < profile.samples.length; i++) {
    const n = byId.get(profile.samples[i]);
    const dt = (profile.timeDeltas[i + 1] ?? 0) / 1000;
    const f = n.callFrame;
    const key = `${f.functionName || "(anonymous)"} ${f.url ? f.url.split("/").pop() : ""}:${f.lineNumber + 1}:${f.columnNumber + 1}`;
    self.set(key, (self.get(key) ?? 0) + dt);
  }
  return [...self.entries()].map(([name, ms]) => ({ name, ms })).sort((a, b) => b.ms - a.ms);
}

/** Runs `step` under a trace and a CPU profile; prints the top entries and returns step's result. */
export async function profiled(page, label, step, { top = 14, save } = {}) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
  await cdp.send("Tracing.start", {
    transferMode: "ReturnAsStream",
    traceConfig: {
      includedCategories: ["devtools.timeline", "disabled-by-default-devtools.timeline", "v8.execute", "blink", "loading"],
    },
  });
  await cdp.send("Profiler.start");
  const result = await step();
  const { profile } = await cdp.send("Profiler.stop");
  const complete = new Promise((r) => cdp.once("Tracing.tracingComplete", r));
  await cdp.send("Tracing.end");
  const { stream } = await complete;
  const trace = await readStream(cdp, stream);
  const events = Array.isArray(trace) ? trace : trace.traceEvents;
  if (save) {
    const { writeFileSync } = await import("node:fs");
    writeFileSync(save, JSON.stringify({ traceEvents: events }));
    writeFileSync(save.replace(/\.json$/, ".cpuprofile"), JSON.stringify(profile));
  }
  await cdp.detach();
  const { busy, self } = mainThreadSelf(events);
  console.log(`  profile of ${label}: main thread busy ${busy.toFixed(0)} ms`);
  console.log(
    `    by trace event: ${self
      .slice(0, top)
      .map((s) => `${s.name} ${s.ms.toFixed(0)}`)
      .join(", ")}`,
  );
  console.log("    by script function (self ms):");
  for (const f of functionSelf(profile).slice(0, top)) console.log(`      ${f.ms.toFixed(0).padStart(6)}  ${f.name}`);
  return result;
}
