// Runs before React: brings a token handed over in the address fragment
// (scripts/run.sh prints such a link) into the fetch wrapper. The token stays
// in sessionStorage, so it ends with the tab, and leaves the address bar at once.
import "./token-inject.js";

export const TOKEN_STORAGE_KEY = "velmar.token";
const FRAGMENT_PREFIX = "#velmar-token=";

export interface FragmentReading {
  /** The token when the fragment holds a well-formed one. */
  token: string | null;
  /** Whether the fragment is ours and must leave the address bar. */
  strip: boolean;
}

export function readTokenFragment(hash: string): FragmentReading {
  if (!hash.startsWith(FRAGMENT_PREFIX)) return { token: null, strip: false };
  const value = hash.slice(FRAGMENT_PREFIX.length);
  return { token: /^[0-9a-f]{64}$/.test(value) ? value : null, strip: true };
}

export interface BootstrapEnv {
  location: Pick<Location, "hash" | "pathname" | "search">;
  history: Pick<History, "replaceState" | "state">;
  storage: Pick<Storage, "getItem" | "setItem"> | null;
  win: Pick<Window, "__velmarInstallToken" | "__VELMAR_DAEMON_TOKEN_PRESENT__">;
}

export function bootstrapToken(env: BootstrapEnv): void {
  const reading = readTokenFragment(env.location.hash);
  if (reading.strip) {
    env.history.replaceState(env.history.state, "", env.location.pathname + env.location.search);
  }
  if (reading.token !== null) {
    try {
      env.storage?.setItem(TOKEN_STORAGE_KEY, reading.token);
    } catch {
      // Storage refused (private mode): the token lasts until the next load.
    }
  }
  // A token the desktop shell or a test installed first stays.
  if (env.win.__VELMAR_DAEMON_TOKEN_PRESENT__ === true) return;
  let token = reading.token;
  if (token === null) {
    try {
      token = env.storage?.getItem(TOKEN_STORAGE_KEY) ?? null;
    } catch {
      token = null;
    }
  }
  if (token !== null && token !== "") env.win.__velmarInstallToken?.(token);
}

function sessionStore(): Storage | null {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
}

if (typeof window !== "undefined" && typeof document !== "undefined") {
  bootstrapToken({ location: window.location, history: window.history, storage: sessionStore(), win: window });
}
