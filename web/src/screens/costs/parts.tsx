// Pieces both cost views share.
import { modelCatalog } from "@/lib/catalog";
import { buildPrices } from "./costRules";

/** Built once at page load from the bundled catalogue. */
export const modelPrices = buildPrices(modelCatalog);

export function CachingTooltip() {
  return (
    <span className="group relative inline-block cursor-help underline decoration-dotted">
      캐싱
      <span className="pointer-events-none absolute bottom-full left-1/2 z-20 mb-1 hidden w-64 -translate-x-1/2 rounded-md border bg-popover p-2 text-xs text-popover-foreground shadow group-hover:block">
        캐싱(prompt cache): 같은 prompt 가 반복되면 일부 입력 토큰이 재사용되어 단가가 1/10 ~ 1/4 으로 떨어집니다. 이 표시는 캐시
        미스(정가) 기준이라 실제보다 비싸게 잡힙니다.
      </span>
    </span>
  );
}

export function ConsoleSentence({ provider }: { provider: string }) {
  const url = provider ? modelCatalog.providers?.[provider]?.console_url : null;
  return (
    <span>
      혜택 반영 후 정확한 금액은{" "}
      {url ? (
        <a href={url} target="_blank" rel="noopener noreferrer" className="text-primary underline">
          {provider} 콘솔
        </a>
      ) : (
        "프로바이더 콘솔"
      )}{" "}
      에서 확인하세요.
    </span>
  );
}
