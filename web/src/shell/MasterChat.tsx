import { lazy, Suspense } from "react";
import { useAgentsStore } from "@/stores/agentsStore";
import { ko } from "@/strings/ko";
import { masterAgent } from "./sidebarRules";

const ChatScreen = lazy(() => import("@/screens/chat/ChatScreen"));

/** The main chat: the master agent's, else the CEO's. */
export function MasterChat() {
  const master = useAgentsStore((s) => masterAgent(s.agents));
  if (!master) {
    return (
      <div data-testid="master-loading" className="flex h-full items-center justify-center text-sm text-muted-foreground">
        {ko.shell.loadingMaster}
      </div>
    );
  }
  return (
    <Suspense fallback={null}>
      <ChatScreen key={master.id} name="chat" agentId={master.id} />
    </Suspense>
  );
}
