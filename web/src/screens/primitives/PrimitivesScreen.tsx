import { useState } from "react";
import { Avatar } from "@/components/ui/avatar";
import { AvatarPicker } from "@/components/ui/avatar-picker";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { applyTheme, type ThemeId } from "@/lib/theme";
import { ko } from "@/strings/ko";

// The shared primitives in one place, in either theme (the end-to-end run
// screenshots it).
const variants = ["default", "outline", "secondary", "ghost", "destructive", "link"] as const;
const sizes = ["xs", "sm", "default", "lg"] as const;
const badges = ["default", "secondary", "destructive", "outline", "ghost", "link"] as const;
const swatches = [
  "background",
  "card",
  "primary",
  "secondary",
  "muted",
  "accent",
  "destructive",
  "border",
  "chart-1",
  "chart-2",
  "chart-3",
  "chart-4",
  "chart-5",
  "sidebar",
];

export default function PrimitivesScreen() {
  const [avatar, setAvatar] = useState("");
  const pick = (t: ThemeId) => applyTheme(t);
  return (
    <main className="mx-auto max-w-3xl space-y-6 p-6">
      <header className="flex items-center justify-between">
        <h1 className="text-lg font-semibold">{ko.primitives.heading}</h1>
        <div className="flex gap-2">
          <Button size="sm" variant="outline" data-testid="theme-apple" onClick={() => pick("apple")}>
            {ko.theme.apple}
          </Button>
          <Button size="sm" variant="outline" data-testid="theme-bmw" onClick={() => pick("bmw")}>
            {ko.theme.bmw}
          </Button>
        </div>
      </header>
      <section className="space-y-2">
        <h2 className="text-sm font-medium text-muted-foreground">{ko.primitives.buttons}</h2>
        <div className="flex flex-wrap gap-2">
          {variants.map((v) => (
            <Button key={v} variant={v}>
              {v}
            </Button>
          ))}
          <Button disabled>{ko.primitives.disabled}</Button>
        </div>
        <div className="flex flex-wrap items-center gap-2">
          {sizes.map((s) => (
            <Button key={s} size={s} variant="secondary">
              {s}
            </Button>
          ))}
        </div>
      </section>
      <section className="space-y-2">
        <h2 className="text-sm font-medium text-muted-foreground">{ko.primitives.badges}</h2>
        <div className="flex flex-wrap gap-2">
          {badges.map((b) => (
            <Badge key={b} variant={b}>
              {b}
            </Badge>
          ))}
        </div>
      </section>
      <section className="space-y-2">
        <h2 className="text-sm font-medium text-muted-foreground">{ko.primitives.avatars}</h2>
        <div className="flex items-center gap-3" data-testid="avatars">
          <Avatar name={ko.primitives.sampleNames.brand} size={40} />
          <Avatar name={ko.primitives.sampleNames.system} size={40} />
          <Avatar name={ko.primitives.sampleNames.automatic} size={40} />
          <Avatar name="<script>x</script>" size={40} />
          <Avatar name="" size={40} />
          <span data-testid="hostile-name">{"<script>x</script>"}</span>
        </div>
        <AvatarPicker value={avatar} name={ko.primitives.sampleNames.brand} onChange={setAvatar} />
      </section>
      <section className="space-y-2">
        <h2 className="text-sm font-medium text-muted-foreground">{ko.primitives.themeSwatches}</h2>
        <div className="grid grid-cols-7 gap-2">
          {swatches.map((s) => (
            <div key={s} className="space-y-1">
              <div className="h-10 rounded-md border" style={{ background: `var(--${s})` }} />
              <div className="truncate font-mono text-[10px] text-muted-foreground">{s}</div>
            </div>
          ))}
        </div>
      </section>
    </main>
  );
}
