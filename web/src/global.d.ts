export {};

declare global {
  interface Window {
    __velmarInstallToken?: (token: string) => void;
    __VELMAR_DAEMON_TOKEN_PRESENT__?: boolean;
    /** Development and benchmark builds: requests per path pattern. */
    __velmarRequestStats?: { counts: () => Record<string, number>; reset: () => void };
  }
}
