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
  title: "비용",
  subtitle: "누적 토큰 사용량과 모델 단가 기반 추정 비용.",
  loading: "불러오는 중…",
  noUsage: "아직 사용 기록이 없습니다.",
  turns: "총 턴",
  tokens: "입력 / 출력 토큰",
  tokensNote: (output: string, total: string) => `출력 ${output} (총 ${total})`,
  estimated: "추정 비용",
  notPriced: "PRICING 표에 등록된 모델이 아닙니다",
  model: "사용 모델 (추정): ",
  noModel: "(설정 없음)",
  provider: "프로바이더: ",
  calculation: (input: string, miss: number, output: string, out: number, cost: string) =>
    `계산: 입력 ${input} × $${miss}/M (cache miss) + 출력 ${output} × $${out}/M = $${cost}`,
  modelNotPriced: (model: string) => `모델 ${model} 단가가 가격표에 없습니다. 정확한 비용은 프로바이더 콘솔에서 확인하세요.`,
  estimateNote: "위 추정은 cache miss (정가) 기준입니다. ",
} as const;
