// The lessons screen's and the agent's lessons tab's texts.
import { ko } from "@/strings/ko";

export const lessonsKo = {
  categories: { failure: "실수 방지", habit: "습관", style: "스타일", general: "일반" },
  saved: (n: number) => `${n}개의 새 교훈이 추출되었어요.`,
  nothingNew: "새로 배울 만한 게 없네요.",
  allAgents: "전체",
  analysing: "분석 중…",
  deactivate: "비활성화",
  activate: "활성화",
  remove: "삭제",
  tab: {
    title: "학습된 교훈",
    hint: "이 에이전트에게 적용 중인 교훈. 토글로 활성/비활성, ✕로 삭제.",
    learn: "↻ 학습",
    empty: '아직 학습된 교훈이 없습니다. 위의 "학습" 버튼으로 분석을 트리거하세요.',
  },
  manual: {
    title: "수동 학습 트리거",
    hint: "선택한 에이전트의 최근 10개 대화를 분석해 교훈을 추출합니다.",
    noAgents: "에이전트 없음",
    run: "지금 학습",
    running: "최근 대화를 LLM에 보내서 패턴을 추출하는 중… (보통 5–15초)",
    errorPrefix: "오류: ",
  },
  screen: {
    title: "학습",
    activeCount: (n: number) => `${n}개 적용 중`,
    loading: ko.app.loading,
    empty: "아직 학습된 교훈이 없습니다.",
    emptyHint: "5개 대화마다 자동으로 분석되며, 위에서 즉시 학습을 트리거할 수도 있어요.",
    active: "적용 중",
    inactive: "비활성",
  },
} as const;
