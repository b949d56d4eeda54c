// The labels of agent-task and PR-task states and of agent-task types, shared by the chat and
// the work screens; an unknown state or type shows as itself.
import { ko } from "@/strings/ko";

const STATUS_LABELS: Record<string, string> = ko.taskStatus;

export const statusLabel = (status: string) =>
  Object.hasOwn(STATUS_LABELS, status) ? (STATUS_LABELS[status] as string) : status;

const TYPE_LABELS: Record<string, string> = ko.taskTypes;

export const taskTypeLabel = (type: string) => (Object.hasOwn(TYPE_LABELS, type) ? (TYPE_LABELS[type] as string) : type);
