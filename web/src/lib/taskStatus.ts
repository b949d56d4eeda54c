// The labels of agent-task and PR-task states, shared by the chat and the work screens;
// an unknown state shows as itself.
import { ko } from "@/strings/ko";

const STATUS_LABELS: Record<string, string> = ko.taskStatus;

export const statusLabel = (status: string) =>
  Object.hasOwn(STATUS_LABELS, status) ? (STATUS_LABELS[status] as string) : status;
