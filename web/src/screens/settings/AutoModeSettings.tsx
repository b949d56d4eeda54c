// Section "기능": the daemon's push mode.
import { buildSettingsBody } from "@/lib/settingsSave";
import { ErrorLine, SettingsSection, Switch, useSaveSettings, useSettings } from "./parts";
import { s } from "./strings";

export function AutoModeSettings() {
  const { data } = useSettings();
  const save = useSaveSettings();
  const on = data?.push_mode === true;
  const para = (head: string, rest: string) => (
    <p className="text-xs text-muted-foreground">
      <b className="text-foreground">{head}</b>
      {rest}
    </p>
  );
  return (
    <SettingsSection title={s.auto.title} subtitle={s.auto.subtitle}>
      <div className="flex max-w-3xl items-start justify-between gap-4 rounded-lg border p-4">
        <div className="flex flex-col gap-2">
          <p data-testid="auto-mode-state" className="text-sm font-medium">
            {on ? s.auto.on : s.auto.off}
            {s.auto.current}
            {on ? s.auto.push : s.auto.pull})
          </p>
          {para(s.auto.prosHead, s.auto.pros)}
          {para(s.auto.risksHead, s.auto.risks)}
          {para(s.auto.whenHead, s.auto.when)}
        </div>
        <div className="flex flex-col items-end gap-1">
          <Switch
            checked={on}
            label={s.auto.toggle}
            disabled={save.isPending}
            onChange={() => save.mutate(buildSettingsBody(data, { push_mode: !on }))}
          />
          <div className="max-w-48 text-right">
            <ErrorLine prefix={s.auto.failed} error={save.error} />
          </div>
        </div>
      </div>
    </SettingsSection>
  );
}
