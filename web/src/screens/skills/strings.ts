// Every text of the skills screen.
import { ko } from "@/strings/ko";

export const skillsKo = {
  title: "스킬",
  toolCount: (n: number) => `${n}개 도구`,
  selectedCount: (n: number) => `${n}개 선택됨`,
  chooseAgent: "에이전트 선택…",
  assign: "할당",
  cancel: ko.dialog.cancel,
  loading: ko.app.loading,
  intro: "도구를 선택하고 에이전트에 할당하세요. 선택한 도구만 해당 에이전트가 사용할 수 있습니다.",
  byAgent: "에이전트별 할당 현황",
  allDefaults: "전체 기본 도구",
  assignFailed: "할당 실패: ",
  /** The tool cards' categories. */
  categories: {
    run: "실행",
    file: "파일",
    search: "검색",
    agent: "에이전트",
    other: "기타",
  },
} as const;
