// The cost screens' texts.
export const costsKo = {
  noPrice: "단가 정보 없음",
} as const;
