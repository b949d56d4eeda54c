// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { render } from "@testing-library/react";
import { Avatar } from "@/components/ui/avatar";
import { avatarFontSize, avatarInitial, coverRect } from "./avatar";
import { applyTheme, themeOf } from "./theme";
import { cn } from "./utils";

describe("themes", () => {
  it.each([
    ["bmw", "bmw"],
    ["apple", "apple"],
    ["dark", "apple"],
    ["", "apple"],
    [undefined, "apple"],
    [null, "apple"],
    ["BMW", "apple"],
  ])("themeOf(%j) = %s", (value, want) => {
    expect(themeOf(value)).toBe(want);
  });

  it.each([
    ["bmw", ["theme-bmw", "dark"], "dark"],
    ["apple", ["theme-apple"], "light"],
  ] as const)("applyTheme(%s)", (theme, classes, scheme) => {
    const root = document.createElement("html");
    root.className = "dark theme-bmw theme-apple keep";
    applyTheme(theme, root);
    expect([...root.classList].sort()).toEqual(["keep", ...classes].sort());
    expect(root.style.colorScheme).toBe(scheme);
  });

  it("cn lets the later of two conflicting utilities win", () => {
    expect(cn("px-2 py-1", false, "", undefined, "px-4")).toBe("py-1 px-4");
  });
});

describe("avatar", () => {
  it.each([
    ["벨마르", "벨"],
    ["✅ 시스템", "✅"],
    ["🤖 시스템 (자동 발동)", "🤖"],
    ["👩‍💻 dev", "👩‍💻"],
    ["🇰🇷 팀", "🇰🇷"],
    ["  anna", "a"],
    ["", "?"],
    [undefined, "?"],
  ])("initial of %j is %j", (name, want) => {
    expect(avatarInitial(name)).toBe(want);
  });

  it.each([
    [28, 12],
    [64, 27],
    [20, 10],
  ])("font size for %i px is %i", (size, want) => {
    expect(avatarFontSize(size)).toBe(want);
  });

  it.each([
    { name: "portrait 300 × 600 keeps its middle", w: 300, h: 600, want: { dx: 0, dy: -48, width: 96, height: 192 } },
    { name: "landscape 600 × 300", w: 600, h: 300, want: { dx: -48, dy: 0, width: 192, height: 96 } },
    { name: "small square scales up", w: 48, h: 48, want: { dx: 0, dy: 0, width: 96, height: 96 } },
  ])("cover crop: $name", ({ w, h, want }) => {
    expect(coverRect(w, h, 96)).toEqual(want);
  });

  it("shows a hostile name as text", () => {
    const { container } = render(<Avatar name="<script>x</script>" />);
    expect(container.querySelector("script")).toBeNull();
    expect(container.textContent).toBe("<");
  });
});
