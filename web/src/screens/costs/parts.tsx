// Pieces both cost views share.
import { modelCatalog } from "@/lib/catalog";
import { buildPrices } from "./costRules";
import { costsKo } from "./strings";

/** Built once at page load from the bundled catalogue. */
export const modelPrices = buildPrices(modelCatalog);

export function CachingTooltip() {
  return (
    <span className="group relative inline-block cursor-help underline decoration-dotted">
      {costsKo.caching}
      <span className="pointer-events-none absolute bottom-full left-1/2 z-20 mb-1 hidden w-64 -translate-x-1/2 rounded-md border bg-popover p-2 text-xs text-popover-foreground shadow group-hover:block">
        {costsKo.cachingHint}
      </span>
    </span>
  );
}

export function ConsoleSentence({ provider }: { provider: string }) {
  const url = provider ? modelCatalog.providers?.[provider]?.console_url : null;
  return (
    <span>
      {costsKo.consoleBefore}{" "}
      {url ? (
        <a href={url} target="_blank" rel="noopener noreferrer" className="text-primary underline">
          {costsKo.console(provider)}
        </a>
      ) : (
        costsKo.providerConsole
      )}{" "}
      {costsKo.consoleAfter}
    </span>
  );
}
