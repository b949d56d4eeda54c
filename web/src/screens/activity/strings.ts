// Every text of the activity feed screen.
import { ko } from "@/strings/ko";

export const activityKo = {
  title: "활동",
  department: "부서:",
  all: "전체",
  noDepartment: "부서 미지정",
  allAgents: "전체 에이전트",
  noAgents: "에이전트 없음",
  loading: ko.app.loading,
  empty: "아직 활동이 없습니다.",
  emptyHint: "에이전트에게 메시지를 보내면 여기에 기록됩니다.",
} as const;
