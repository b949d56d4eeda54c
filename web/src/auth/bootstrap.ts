// Runs before React: brings the daemon token into the fetch wrapper.
//
// A plain browser opens the link scripts/run.sh (or `velmar -login-link`)
// prints: its fragment carries a single-use login code, never the token. The
// fragment leaves the address bar at once and the code is traded once for the
// token over a same-origin POST. So that a reload keeps the tab logged in, the
// token is kept in sessionStorage, but masked: Chromium writes session storage
// into the profile folder, so what lies there is the token XOR a random pad,
// and the pad lives in the tab's window.name, which stays in memory.
import { exchangeLoginCode } from "@/api/login";
import "./token-inject.js";

/** The masked token of the tab. */
export const MASKED_TOKEN_KEY = "velmar.session";
/** Where older builds kept the token itself; removed on sight. */
export const LEGACY_TOKEN_KEY = "velmar.token";
const PAD_PREFIX = "velmar-pad:";
const LOGIN_PREFIX = "#velmar-login=";
/** Links of older builds carried the token itself: removed, never used. */
const LEGACY_TOKEN_PREFIX = "#velmar-token=";

export interface FragmentReading {
  /** A login was asked for: the fragment is ours and names a code. */
  login: boolean;
  /** The code when it is well-formed. */
  code: string | null;
  /** Whether the fragment must leave the address bar. */
  strip: boolean;
}

export function readLoginFragment(hash: string): FragmentReading {
  if (hash.startsWith(LOGIN_PREFIX)) {
    const value = hash.slice(LOGIN_PREFIX.length);
    return { login: true, code: /^[0-9a-f]{32}$/.test(value) ? value : null, strip: true };
  }
  if (hash.startsWith(LEGACY_TOKEN_PREFIX)) return { login: false, code: null, strip: true };
  return { login: false, code: null, strip: false };
}

const toHex = (bytes: Uint8Array) => Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");

function fromHex(text: string): Uint8Array | null {
  if (text.length % 2 !== 0 || !/^[0-9a-f]*$/.test(text)) return null;
  const out = new Uint8Array(text.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(text.slice(2 * i, 2 * i + 2), 16);
  return out;
}

const xor = (a: Uint8Array, b: Uint8Array) => a.map((v, i) => v ^ (b[i] ?? 0));

/** The token masked by a fresh pad: what goes to storage, and the pad for window.name. */
export function maskToken(token: string, random: (n: number) => Uint8Array): { masked: string; pad: string } {
  const bytes = new TextEncoder().encode(token);
  const pad = random(bytes.length);
  return { masked: toHex(xor(bytes, pad)), pad: PAD_PREFIX + toHex(pad) };
}

/** The token back from its two halves; null when either is missing or they do not fit. */
export function unmaskToken(masked: string | null, pad: string): string | null {
  if (masked === null || !pad.startsWith(PAD_PREFIX)) return null;
  const m = fromHex(masked);
  const p = fromHex(pad.slice(PAD_PREFIX.length));
  if (m === null || p === null || m.length === 0 || m.length !== p.length) return null;
  try {
    return new TextDecoder("utf-8", { fatal: true }).decode(xor(m, p));
  } catch {
    return null;
  }
}

/** "ok": the page goes on (with or without a token); "refused": the link's code was not taken. */
export type LoginOutcome = "ok" | "refused";

export interface BootstrapEnv {
  location: Pick<Location, "hash" | "pathname" | "search">;
  history: Pick<History, "replaceState" | "state">;
  storage: Pick<Storage, "getItem" | "setItem" | "removeItem"> | null;
  win: Pick<Window, "__velmarInstallToken" | "__VELMAR_DAEMON_TOKEN_PRESENT__" | "name">;
  /** The token for a code, null when the daemon refused it. */
  exchange: (code: string) => Promise<string | null>;
  random: (n: number) => Uint8Array;
}

function attempt<T>(fn: () => T, fallback: T): T {
  try {
    return fn();
  } catch {
    // Storage refused (private mode): the token lasts until the next load.
    return fallback;
  }
}

export async function bootstrapToken(env: BootstrapEnv): Promise<LoginOutcome> {
  const reading = readLoginFragment(env.location.hash);
  if (reading.strip) {
    env.history.replaceState(env.history.state, "", env.location.pathname + env.location.search);
  }
  attempt(() => env.storage?.removeItem(LEGACY_TOKEN_KEY), undefined);
  // A token the desktop shell or a test installed first stays.
  if (env.win.__VELMAR_DAEMON_TOKEN_PRESENT__ === true) return "ok";

  if (reading.code !== null) {
    const token = await env.exchange(reading.code).catch(() => null);
    if (token !== null && token !== "") {
      const { masked, pad } = maskToken(token, env.random);
      attempt(() => env.storage?.setItem(MASKED_TOKEN_KEY, masked), undefined);
      env.win.name = pad;
      env.win.__velmarInstallToken?.(token);
      return "ok";
    }
  }
  // A tab that logged in before keeps its token, even when the link it was
  // opened with again is spent.
  const kept = unmaskToken(
    attempt(() => env.storage?.getItem(MASKED_TOKEN_KEY) ?? null, null),
    env.win.name,
  );
  if (kept !== null && kept !== "") {
    env.win.__velmarInstallToken?.(kept);
    return "ok";
  }
  return reading.login ? "refused" : "ok";
}

function sessionStore(): Storage | null {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
}

/** Settles once the page knows its token (or that the link was refused). */
export const sessionReady: Promise<LoginOutcome> =
  typeof window !== "undefined" && typeof document !== "undefined"
    ? bootstrapToken({
        location: window.location,
        history: window.history,
        storage: sessionStore(),
        win: window,
        exchange: exchangeLoginCode,
        random: (n) => crypto.getRandomValues(new Uint8Array(n)),
      })
    : Promise.resolve("ok");
