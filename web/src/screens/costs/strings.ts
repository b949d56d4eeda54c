// The cost screens' texts.
export const costsKo = {
  noPrice: "단가 정보 없음",
  caching: "캐싱",
  cachingHint:
    "캐싱(prompt cache): 같은 prompt 가 반복되면 일부 입력 토큰이 재사용되어 단가가 1/10 ~ 1/4 으로 떨어집니다. 이 표시는 캐시 미스(정가) 기준이라 실제보다 비싸게 잡힙니다.",
  consoleBefore: "혜택 반영 후 정확한 금액은",
  console: (provider: string) => `${provider} 콘솔`,
  providerConsole: "프로바이더 콘솔",
  consoleAfter: "에서 확인하세요.",
} as const;
