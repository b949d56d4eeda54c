// The labels of agent-task and PR-task states, shared by the chat and the work screens;
// an unknown state shows as itself.
const STATUS_LABELS: Record<string, string> = {
  queued: "대기",
  created: "생성",
  assigned: "할당",
  running: "실행 중",
  waiting_review: "리뷰 대기",
  completed: "완료",
  checks_failed: "검사 실패",
  ready_to_push: "푸시 대기",
  pushed: "푸시됨",
  pr_opened: "PR 열림",
  review_requested: "리뷰 대기",
  revision_requested: "수정 요청",
  merged: "머지됨",
  closed: "닫힘",
  failed: "실패",
  cancelled: "취소",
  cleaned: "정리됨",
};

export const statusLabel = (status: string) =>
  Object.hasOwn(STATUS_LABELS, status) ? (STATUS_LABELS[status] as string) : status;
