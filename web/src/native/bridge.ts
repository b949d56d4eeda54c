// The one place that talks to the desktop shell's command bridge. The shell
// puts `window.__VELMAR_NATIVE__` into the top document on the daemon's origin
// only; a plain browser has none, and the callers fall back to the daemon.

export interface DesktopUpdate {
  version: string;
  currentVersion: string;
  notes?: string;
  pubDate?: string;
}

export interface InstallMessage {
  event: "started" | "progress" | "finished" | (string & {});
  data?: { downloaded?: number; contentLength?: number | null } | null;
}

interface NativeBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  channel(onMessage: (message: unknown) => void): unknown;
}

export class DesktopUpdaterUnavailableError extends Error {
  constructor() {
    super("desktop updater unavailable");
    this.name = "DesktopUpdaterUnavailableError";
  }
}

function nativeBridge(): NativeBridge {
  if (typeof window === "undefined" || window.top !== window) throw new DesktopUpdaterUnavailableError();
  const b = (window as { __VELMAR_NATIVE__?: Partial<NativeBridge> }).__VELMAR_NATIVE__;
  if (!b || typeof b.invoke !== "function" || typeof b.channel !== "function") throw new DesktopUpdaterUnavailableError();
  return b as NativeBridge;
}

/** The newer release the shell found on the channel, or null when there is none. */
export async function fetchDesktopUpdate(channel: string): Promise<DesktopUpdate | null> {
  const bridge = nativeBridge();
  const result = await bridge.invoke("velmar_fetch_update", { channel });
  if (typeof result !== "object" || result === null) return null;
  return result as DesktopUpdate;
}

/** Downloads and installs; every message of the install reaches onMessage in order. */
export async function installDesktopUpdate(onMessage: (m: InstallMessage) => void): Promise<void> {
  const bridge = nativeBridge();
  const onEvent = bridge.channel((m) => {
    if (typeof m === "object" && m !== null) onMessage(m as InstallMessage);
  });
  await bridge.invoke("velmar_install_update", { onEvent });
}
