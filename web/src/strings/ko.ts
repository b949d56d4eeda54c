// Every text the page shows, in one place.
export const ko = {
  app: {
    title: "벨마르",
    loading: "불러오는 중…",
    notFound: "페이지를 찾을 수 없습니다.",
    home: "벨마르 웹 화면을 준비하고 있습니다.",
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
  },
} as const;
