// The two colour themes. The ids stay as stored in settings ("apple" light,
// "bmw" dark); the page shows only neutral labels for them.
export type ThemeId = "apple" | "bmw";

export function themeOf(value: unknown): ThemeId {
  return value === "bmw" ? "bmw" : "apple";
}

export function applyTheme(theme: ThemeId, root: HTMLElement = document.documentElement): void {
  root.classList.remove("theme-apple", "theme-bmw", "dark");
  root.classList.add(`theme-${theme}`);
  if (theme === "bmw") root.classList.add("dark");
  root.style.colorScheme = theme === "bmw" ? "dark" : "light";
}
