// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, render } from "@testing-library/react";
import { renderToStaticMarkup } from "react-dom/server";
import ReactMarkdown from "react-markdown";
import remarkGfm from "remark-gfm";
import { linkTarget, Markdown, markdownBlocks, REVEAL_CHARS, StreamingMarkdown, warmMarkdown } from "./Markdown";

// Counts the parses the component asks for; the markup is the real one.
const parses = vi.hoisted(() => ({ n: 0 }));
vi.mock("react-markdown", async (importOriginal) => {
  const real = await importOriginal<typeof import("react-markdown")>();
  return {
    ...real,
    default: (props: Parameters<typeof real.default>[0]) => {
      parses.n++;
      return real.default(props);
    },
  };
});

afterEach(cleanup);

describe("Markdown", () => {
  it("keeps raw HTML as text, empties unsafe addresses, renders GFM", () => {
    const text = [
      "<script>alert(1)</script>",
      "",
      '<img src=x onerror="alert(1)">',
      "",
      "[bad](javascript:alert(1)) [mail](mailto:a@b.c) [rel](/a/x) [away](http://127.0.0.1:9/x)",
      "",
      "| a | b |",
      "|---|---|",
      "| ~~s~~ | `c` |",
      "",
      "- [x] done",
      "",
      "www.example.com",
    ].join("\n");
    const { container } = render(<Markdown text={text} />);
    expect(container.querySelector("script")).toBeNull();
    expect(container.querySelector("img")).toBeNull();
    expect(container.textContent).toContain("<script>alert(1)</script>");
    expect(container.textContent).toContain("<img src=x");
    const links = [...container.querySelectorAll("a")].map((a) => [
      a.textContent,
      a.getAttribute("href"),
      a.getAttribute("target"),
    ]);
    expect(links).toEqual([
      ["bad", "", null],
      ["mail", "mailto:a@b.c", "_blank"],
      ["rel", "/a/x", null],
      ["away", "http://127.0.0.1:9/x", "_blank"],
      ["www.example.com", "http://www.example.com", "_blank"],
    ]);
    expect(container.querySelector("a[target=_blank]")?.getAttribute("rel")).toBe("noopener noreferrer");
    expect(container.querySelector("table td del")?.textContent).toBe("s");
    expect(container.querySelector("input[type=checkbox]")).not.toBeNull();
  });

  it.each([
    [undefined, "none", ""],
    ["", "none", ""],
    ["/a/x?q=1#h", "app", "/a/x?q=1#h"],
    ["http://host:1/a", "app", "/a"],
    ["/settings?section=agents", "app", "/settings?section=agents"],
    ["/v1/daemon/status", "away", "http://host:1/v1/daemon/status"],
    ["../healthz", "away", "http://host:1/healthz"],
    ["/assets/index.js", "away", "http://host:1/assets/index.js"],
    ["/a/x/nowhere", "away", "http://host:1/a/x/nowhere"],
    ["http://host:2/a", "away", "http://host:2/a"],
    ["https://host:1/a", "away", "https://host:1/a"],
  ])("linkTarget(%j)", (href, kind, path) => {
    expect(linkTarget(href, "http://host:1")).toEqual({ kind, path });
  });
});

describe("markdown blocks", () => {
  it.each([
    ["a\n\nb", ["a", "b"]],
    ["a\n\n\n\nb\n", ["a", "b\n"]],
    ["```\nx\n\ny\n```\n\nz", ["```\nx\n\ny\n```", "z"]],
    ["~~~~\n```\n\n~~~~\n\nq", ["~~~~\n```\n\n~~~~", "q"]],
    ["```\nopen\n\nstill", ["```\nopen\n\nstill"]],
    ["", []],
    ["\n\n  \n", []],
    // A loose list, a list item's second paragraph, indented code: one block.
    ["- a\n\n- b\n\nc", ["- a\n\n- b", "c"]],
    ["1. a\n\n   more\n\nc", ["1. a\n\n   more", "c"]],
    ["x\n\n    code\n\n    code", ["x\n\n    code\n\n    code"]],
    // Only spaces and tabs make a blank line.
    ["a\n\u3000\nb", ["a\n\u3000\nb"]],
    // Backticks in the info string: not a fence.
    ["```a`b\n\nc", ["```a`b", "c"]],
    // A raw HTML block can hold blank lines; definitions tie blocks: the whole text.
    ["<pre>\n\nx\n</pre>\n\ny", ["<pre>\n\nx\n</pre>\n\ny"]],
    ["[a][r]\n\n[r]: /x", ["[a][r]\n\n[r]: /x"]],
    ["b[^1]\n\n[^1]: note", ["b[^1]\n\n[^1]: note"]],
    ["```\n<b>\n\n[r]: /x\n```\n\nz", ["```\n<b>\n\n[r]: /x\n```", "z"]],
  ])("%j", (text, want) => {
    expect(markdownBlocks(text)).toEqual(want);
  });

  it("cuts a live text with definitions too", () => {
    expect(markdownBlocks("[a][r]\n\n[r]: /x", true)).toEqual(["[a][r]", "[r]: /x"]);
  });

  // The blocks drawn one after another are the text drawn whole (but for the
  // line breaks between elements).
  it.each([
    "# t\n\npara *em*\n\n- a\n- b\n\n- c\n\n  c2\n\n1. x\n2) y\n\ntext",
    "| a | b |\n|---|---|\n| 1 | 2 |\n\n| 3 |\n\n> q\n\n> r\n\n---\n\n===",
    "```js\nconst a = 1;\n\n\nconst b = 2;\n```\n\n~~~\n```\n\n~~~\n\n    indented\n\n    more\n\nend",
    "- [x] done\n\n- [ ] todo\n\nwww.example.com and ~~gone~~\n\n  * nested\n\n\tx",
  ])("%j draws as the whole text", (text) => {
    const html = (t: string) => renderToStaticMarkup(<ReactMarkdown remarkPlugins={[remarkGfm]}>{t}</ReactMarkdown>);
    const flat = (h: string) => h.replace(/>\n+</g, "><");
    expect(markdownBlocks(text).length).toBeGreaterThan(1);
    expect(flat(markdownBlocks(text).map(html).join(""))).toBe(flat(html(text)));
  });
});

describe("Markdown drawing", () => {
  it("parses a text once: a row drawn again, a finished answer after its live copy, a warmed row", () => {
    const text = "## 단계 91\n\n- 첫째 **항목**\n\n결과 `x`";
    const first = render(<Markdown text={text} />);
    const html = first.container.innerHTML;
    const after = parses.n;
    expect(after).toBeGreaterThan(0);
    first.unmount();
    expect(render(<Markdown text={text} />).container.innerHTML).toBe(html);
    expect(parses.n).toBe(after);

    const live = "답 92\n\n```ts\nconst n = 1;\n```\n\n| a |\n|---|\n| 1 |";
    render(<StreamingMarkdown text={live} />);
    const streamed = parses.n;
    render(<Markdown text={live} />);
    expect(parses.n).toBe(streamed);

    const ahead = "미리 93\n\n**굵게**";
    warmMarkdown(ahead);
    const warmed = parses.n;
    render(<Markdown text={ahead} />);
    expect(parses.n).toBe(warmed);
  });

  it("draws a long text over frames, a bounded part first, all of it in the end", async () => {
    const blocks = Array.from({ length: 60 }, (_, i) => `문단 ${i}: ` + "글".repeat(200));
    const { container } = render(<Markdown text={blocks.join("\n\n")} />);
    const first = container.querySelectorAll("p").length;
    expect(first).toBeGreaterThan(0);
    expect(first * 205).toBeLessThanOrEqual(REVEAL_CHARS + 205);
    for (let i = 0; i < 200 && container.querySelectorAll("p").length < 60; i++)
      await act(() => new Promise((r) => setTimeout(r, 20)));
    expect(container.querySelectorAll("p").length).toBe(60);
    expect(container.textContent).toContain("문단 59");
  });
});
