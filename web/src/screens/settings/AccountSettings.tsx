// Section "계정": the update panel, the profile image and the display name.
import { useState } from "react";
import { AvatarPicker } from "@/components/ui/avatar-picker";
import { Button } from "@/components/ui/button";
import { ErrorLine, inputClass, SettingsField, useFlash, useSaveSettings, useSettings } from "./parts";
import { accountSaveBody } from "./providerForm";
import { s } from "./strings";
import { UpdatePanel } from "./UpdatePanel";

const textOf = (v: unknown) => (typeof v === "string" ? v : "");
// Only an image address is shown as one; anything else falls back to the letter.
const imageOf = (v: string) => (v.startsWith("data:image/") ? v : "");

export function AccountSettings() {
  const { data } = useSettings();
  const storedName = textOf(data?.user_name);
  const storedImage = textOf(data?.user_avatar);
  const [name, setName] = useState(storedName);
  const [image, setImage] = useState(storedImage);
  // The inputs follow the stored values when they change; a refetch with the
  // same values (window focus) leaves what the user is typing alone.
  const [seen, setSeen] = useState({ name: storedName, image: storedImage });
  if (seen.name !== storedName || seen.image !== storedImage) {
    setSeen({ name: storedName, image: storedImage });
    if (seen.name !== storedName) setName(storedName);
    if (seen.image !== storedImage) setImage(storedImage);
  }
  const [saved, flashSaved] = useFlash(1500);
  const save = useSaveSettings(flashSaved);

  return (
    <section className="flex flex-col gap-6">
      <div>
        <h2 className="text-base font-semibold">{s.account.heading}</h2>
        <p className="text-xs text-muted-foreground">{s.account.text}</p>
      </div>
      <UpdatePanel />
      <SettingsField label={s.account.image}>
        <AvatarPicker value={imageOf(image)} name={name.trim() || s.account.me} onChange={setImage} size={64} outputSize={96} />
      </SettingsField>
      <SettingsField label={s.account.name}>
        <input
          data-testid="account-name"
          value={name}
          placeholder={s.account.namePlaceholder}
          onChange={(e) => setName(e.target.value)}
          className={inputClass}
        />
      </SettingsField>
      <div className="flex flex-wrap items-center gap-3">
        <Button disabled={save.isPending} onClick={() => save.mutate(accountSaveBody(data, name, image))}>
          {save.isPending ? s.account.saving : s.account.save}
        </Button>
        {saved ? <span className="text-xs text-muted-foreground">{s.saved}</span> : null}
        <ErrorLine prefix={s.saveFailed} error={save.error} />
      </div>
    </section>
  );
}
