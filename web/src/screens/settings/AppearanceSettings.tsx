// Section "일반": the colour theme and the developer diagnostics switch.
import { applyTheme, themeOf, type ThemeId } from "@/lib/theme";
import { buildSettingsBody } from "@/lib/settingsSave";
import { cn } from "@/lib/utils";
import { ko } from "@/strings/ko";
import { cardClass, ErrorLine, SettingsSection, Switch, useSaveSettings, useSettings } from "./parts";
import { s } from "./strings";

const themes: { id: ThemeId; label: string; subtitle: string }[] = [
  { id: "apple", label: ko.theme.apple, subtitle: s.appearance.appleSubtitle },
  { id: "bmw", label: ko.theme.bmw, subtitle: s.appearance.bmwSubtitle },
];

// Each card's swatches are painted from that theme's own tokens: the bars
// sit inside a wrapper carrying the theme's class.
const swatches = ["bg-background", "bg-card", "bg-primary"];

export function AppearanceSettings() {
  const { data } = useSettings();
  const save = useSaveSettings((answer) => applyTheme(themeOf(answer.appearance_theme)));
  const shown = themeOf(data?.appearance_theme);
  return (
    <SettingsSection title={s.appearance.title} subtitle={s.appearance.subtitle}>
      <div className="grid max-w-xl grid-cols-1 gap-3 sm:grid-cols-2">
        {themes.map((t) => (
          <button
            key={t.id}
            type="button"
            data-theme-card={t.id}
            aria-pressed={shown === t.id}
            disabled={save.isPending}
            onClick={() => save.mutate(buildSettingsBody(data, { appearance_theme: t.id }))}
            className={cn(
              "flex flex-col gap-3 rounded-lg border bg-card p-3 text-left transition-colors hover:bg-accent disabled:opacity-50",
              shown === t.id && "border-primary ring-1 ring-primary",
            )}
          >
            <div className="flex items-start justify-between gap-2">
              <div>
                <p className="text-sm font-medium">{t.label}</p>
                <p className="text-xs text-muted-foreground">{t.subtitle}</p>
              </div>
              <span
                aria-hidden="true"
                className={cn(
                  "mt-0.5 size-3.5 rounded-full border-2",
                  shown === t.id ? "border-primary bg-primary" : "border-input",
                )}
              />
            </div>
            <div className={cn(`theme-${t.id}`, "flex h-6 overflow-hidden rounded-md border")}>
              {swatches.map((c) => (
                <span key={c} className={cn("flex-1", c)} />
              ))}
            </div>
          </button>
        ))}
      </div>
      <ErrorLine prefix={s.appearance.failed} error={save.error} />
    </SettingsSection>
  );
}

export function DiagnosticsSettings() {
  const { data } = useSettings();
  const save = useSaveSettings();
  const on = data?.developer_diagnostics === true;
  return (
    <SettingsSection title={s.diagnostics.title} subtitle={s.diagnostics.subtitle}>
      <div className={cn(cardClass, "flex max-w-xl items-start justify-between gap-4")}>
        <div>
          <p className="text-sm font-medium">{s.diagnostics.card}</p>
          <p className="text-xs text-muted-foreground">{s.diagnostics.text}</p>
        </div>
        <Switch
          checked={on}
          label={s.diagnostics.toggle}
          disabled={save.isPending}
          onChange={() => save.mutate(buildSettingsBody(data, { developer_diagnostics: !on }))}
        />
      </div>
      <ErrorLine prefix={s.diagnostics.failed} error={save.error} />
    </SettingsSection>
  );
}
