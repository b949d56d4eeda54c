import { useParams } from "react-router";
import { ko } from "@/strings/ko";

// Stands in for a screen whose own change has not landed yet.
export default function PendingScreen({ name, agentId }: { name: string; agentId?: string }) {
  const params = useParams();
  const id = agentId ?? params.id;
  return (
    <div
      data-testid="pending-screen"
      data-screen={name}
      data-agent-id={id}
      className="flex h-full items-center justify-center p-6 text-sm text-muted-foreground"
    >
      {ko.shell.preparing}
    </div>
  );
}
