// Every text of the knowledge screen.
export const knowledgeKo = {
  title: "지식 그래프",
  needsRebuild: "재생성 필요",
  subtitle: "에이전트 기억과 산출물을 연결하는 제품용 지식 그래프",
  rebuild: "재생성",
  status: "상태",
  noHelper: "helper 없음",
  memories: "기억",
  documents: "문서",
  graph: "그래프",
  present: "있음",
  absent: "없음",
  sync: "동기화",
  syncNeeded: "필요",
  upToDate: "최신",
  lastBuilt: "마지막 생성: ",
  dirtyNotice: "저장된 기억이 그래프보다 최신입니다. 재생성을 누르면 현재 지식이 그래프에 반영됩니다.",
  search: "기억 검색",
  noBody: "내용 없음",
  capped: (n: number) =>
    `그래프 노드가 ${n}개로 많아 화면용 그래프를 만들지 않았습니다. graph.json과 GRAPH_REPORT.md는 생성되었습니다.`,
  emptyTitle: "제품용 지식 그래프가 아직 없습니다",
  emptyBody:
    "재생성을 누르면 벨마르 코드가 아니라 저장된 에이전트 기억만 안전한 corpus로 내보낸 뒤 번들된 velmar-weftmap helper로 그래프를 생성합니다.",
} as const;
