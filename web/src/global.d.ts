export {};

declare global {
  interface Window {
    __velmarInstallToken?: (token: string) => void;
    __VELMAR_DAEMON_TOKEN_PRESENT__?: boolean;
  }
}
