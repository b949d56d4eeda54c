// Avatar arithmetic, kept apart from the components so it can be checked alone.

// One segmenter for the page: making one costs more than the segmenting, and
// a long conversation draws an avatar per message.
let graphemes: Intl.Segmenter | null | undefined;

/** The first whole character (grapheme) of a name, "?" when there is none. */
export function avatarInitial(name: string | null | undefined): string {
  const text = (name ?? "").trim();
  if (text === "") return "?";
  if (graphemes === undefined) {
    const Segmenter = (Intl as { Segmenter?: typeof Intl.Segmenter }).Segmenter;
    graphemes = Segmenter ? new Segmenter(undefined, { granularity: "grapheme" }) : null;
  }
  if (graphemes) {
    const first = graphemes.segment(text)[Symbol.iterator]().next();
    if (!first.done) return first.value.segment;
  }
  return Array.from(text)[0] ?? "?";
}

export function avatarFontSize(size: number): number {
  return Math.max(10, Math.round(size * 0.42));
}

export interface CoverRect {
  dx: number;
  dy: number;
  width: number;
  height: number;
}

/** Where an image of w × h lands on an out × out square it covers, centred. */
export function coverRect(w: number, h: number, out: number): CoverRect {
  const scale = Math.max(out / w, out / h);
  const width = w * scale;
  const height = h * scale;
  return { dx: (out - width) / 2, dy: (out - height) / 2, width, height };
}
