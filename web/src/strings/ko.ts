// The texts that more than one screen shows, and those of the shared layers
// (shell, components, API client, events); a screen's own live beside it.
export const ko = {
  /** Relative times: "방금", "n분 전", "n시간 전", "n일 전". */
  time: {
    secondsAgo: "초 전",
    just: "방금",
    minutesAgo: "분 전",
    hoursAgo: "시간 전",
    daysAgo: "일 전",
  },
  /** The shared dialogs' buttons. */
  dialog: {
    cancel: "취소",
    confirm: "확인",
    close: "닫기",
  },
  /** The forms' save button and its label while saving. */
  form: {
    save: "저장",
    saving: "저장 중…",
  },
  mcpTools: {
    count: (n: number) => `${n} 도구`,
    none: "이 서버는 도구를 노출하지 않습니다.",
  },
  app: {
    title: "벨마르",
    loading: "불러오는 중…",
  },
  shell: {
    loadingMaster: "벨마르를 불러오는 중...",
    tokenMissing: "벨마르 토큰이 없어 데몬에 연결할 수 없습니다. 실행 스크립트가 출력한 주소로 다시 여세요.",
  },
  login: {
    refusedTitle: "이 로그인 링크는 더 이상 쓸 수 없습니다",
    refusedBody: "로그인 링크는 한 번만 쓸 수 있고, 쓰지 않으면 몇 분 뒤에 만료됩니다. 데몬이 다시 시작해도 사라집니다.",
    freshLinkIntro: "새 링크를 받으려면 데몬이 실행 중인 컴퓨터의 터미널에서 다음 중 하나를 실행하고, 출력된 주소를 여세요.",
    freshLinkCommand: "velmar -login-link",
    freshLinkScript: "scripts/run.sh",
  },
  sidebar: {
    homeTitle: "벨마르 메인 채팅",
    chats: "대화",
    work: "작업",
    agents: "에이전트",
    org: "조직도",
    freelancers: "프리랜서",
    settings: "설정",
    dashboard: "대시보드",
    issues: "이슈",
    routines: "루틴",
    goals: "목표",
    approvals: "검토",
    meetings: "회의",
    busy: "작업 중",
    pin: (name: string) => `${name} 대화 즐겨찾기`,
    unpin: (name: string) => `${name} 대화 즐겨찾기 해제`,
    lead: "부서장: ",
    leadTitle: (name: string, cls: string) => `부서장: ${name} (${cls})`,
    noMembers: "멤버 없음",
  },
  chat: {
    errorPrefix: "오류: ",
    pushFallback: "새 작업이 할당되었습니다.",
    demo: "데모",
    demoTitle: "API 키 없이 실행 중인 데모입니다. 답변은 모델이 아니라 미리 정해진 스크립트가 보냅니다.",
  },
  network: {
    unreachable: "벨마르 데몬에 연결할 수 없습니다.",
  },
  theme: {
    apple: "화이트",
    bmw: "다크",
  },
  avatar: {
    change: "아바타 변경",
    changeOverlay: "변경",
    choose: "이미지 선택",
    working: "처리 중…",
    remove: "제거",
    readFailed: "read failed",
    decodeFailed: "image decode failed",
    noCanvas: "no canvas context",
  },
  primitives: {
    heading: "공용 구성 요소",
    buttons: "버튼",
    badges: "배지",
    avatars: "아바타",
    themeSwatches: "테마 색상",
    sample: "예시",
    disabled: "비활성",
    /** The avatars' sample names: a plain one, an emoji first, a long one. */
    sampleNames: {
      brand: "벨마르",
      system: "✅ 시스템",
      automatic: "🤖 시스템 (자동 발동)",
    },
  },
  /** Agent-task and PR-task states. */
  taskStatus: {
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
  },
  /** Agent-task types. */
  taskTypes: {
    scout: "Scout",
    pr: "PR",
    qa: "QA",
    meeting: "회의",
    research: "리서치",
    release: "릴리즈",
    support: "지원",
    knowledge: "지식",
  },
  /** The page's own provider options and the model list's custom entry. */
  providers: {
    default: "기본 (설정 따름)",
    local: "로컬 (OpenAI 호환)",
    claudeHint: "머신에 claude CLI가 설치·인증 (claude login) 되어 있어야 합니다.",
    codexHint: "머신에 codex CLI가 설치·인증 (codex login) 되어 있어야 합니다.",
    geminiHint: "머신에 gemini CLI가 설치되고 GEMINI_API_KEY 등 인증이 설정되어 있어야 합니다.",
    custom: (model: string) => `${model} (커스텀)`,
  },
  /** The backend and model fields of the hire dialog and the agent's settings. */
  backendFields: {
    backend: "LLM 백엔드",
    apiGroup: "API 직접 호출",
    cliGroup: "CLI 서브프로세스",
    switchNote:
      "프로바이더를 변경하면 새 백엔드의 빈 컨텍스트로 시작합니다 — 이전 대화의 디테일은 자동으로 이전되지 않으며, brain 기억과 lessons만 유지됩니다.",
    model: "모델 오버라이드",
    defaultModel: "기본 (해당 프로바이더의 기본 모델)",
  },
} as const;
