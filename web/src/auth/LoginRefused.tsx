// The whole page when the link's login code was spent, expired or unknown:
// what happened and how to get a fresh link.
import { ko } from "@/strings/ko";

export function LoginRefused() {
  return (
    <main className="flex h-screen w-full items-center justify-center bg-background p-6 text-foreground">
      <div data-testid="login-refused" role="alert" className="max-w-xl space-y-4 rounded-lg border border-border p-6">
        <h1 className="text-lg font-semibold">{ko.login.refusedTitle}</h1>
        <p className="text-sm text-muted-foreground">{ko.login.refusedBody}</p>
        <p className="text-sm">{ko.login.freshLinkIntro}</p>
        <ul className="space-y-1 font-mono text-sm">
          <li>
            <code>{ko.login.freshLinkCommand}</code>
          </li>
          <li>
            <code>{ko.login.freshLinkScript}</code>
          </li>
        </ul>
      </div>
    </main>
  );
}
