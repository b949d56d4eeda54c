import { useRef, useState, type ChangeEvent } from "react";
import { coverRect } from "@/lib/avatar";
import { ko } from "@/strings/ko";
import { Avatar } from "./avatar";
import { Button } from "./button";

function readAsDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => (typeof reader.result === "string" ? resolve(reader.result) : reject(new Error(ko.avatar.readFailed)));
    reader.onerror = () => reject(new Error(ko.avatar.readFailed));
    reader.readAsDataURL(file);
  });
}

function decodeImage(url: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error(ko.avatar.decodeFailed));
    img.src = url;
  });
}

/** Crops an image file to a covered, centred square and encodes it as a JPEG data address. */
export async function avatarDataUrl(file: Blob, out = 96): Promise<string> {
  const url = await readAsDataUrl(file);
  const img = await decodeImage(url);
  const canvas = document.createElement("canvas");
  canvas.width = out;
  canvas.height = out;
  const ctx = canvas.getContext("2d");
  if (!ctx) throw new Error(ko.avatar.noCanvas);
  ctx.fillStyle = "#000";
  ctx.fillRect(0, 0, out, out);
  const r = coverRect(img.naturalWidth || img.width, img.naturalHeight || img.height, out);
  ctx.drawImage(img, r.dx, r.dy, r.width, r.height);
  return canvas.toDataURL("image/jpeg", 0.85);
}

export interface AvatarPickerProps {
  value?: string | null;
  name?: string | null;
  onChange: (value: string) => void;
  size?: number;
  outputSize?: number;
}

export function AvatarPicker({ value, name, onChange, size = 64, outputSize = 96 }: AvatarPickerProps) {
  const input = useRef<HTMLInputElement>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");

  const choose = () => input.current?.click();
  const onFile = async (e: ChangeEvent<HTMLInputElement>) => {
    const file = e.target.files?.[0];
    e.target.value = "";
    if (!file) return;
    setError("");
    setBusy(true);
    try {
      onChange(await avatarDataUrl(file, outputSize));
    } catch (err) {
      setError(err instanceof Error ? err.message : String(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="flex items-center gap-3">
      <button
        type="button"
        title={ko.avatar.change}
        onClick={choose}
        className="group relative shrink-0 rounded-full"
        style={{ width: size, height: size }}
      >
        <Avatar src={value} name={name} size={size} />
        <span className="absolute inset-0 hidden items-center justify-center rounded-full bg-black/50 text-xs text-white group-hover:flex">
          {ko.avatar.changeOverlay}
        </span>
      </button>
      <div className="flex flex-col gap-1">
        <div className="flex gap-2">
          <Button variant="outline" size="sm" onClick={choose} disabled={busy}>
            {busy ? ko.avatar.working : ko.avatar.choose}
          </Button>
          {value ? (
            <Button variant="ghost" size="sm" onClick={() => onChange("")}>
              {ko.avatar.remove}
            </Button>
          ) : null}
        </div>
        {error ? <p className="text-xs text-destructive">{error}</p> : null}
      </div>
      <input ref={input} type="file" accept="image/*" className="hidden" onChange={onFile} />
    </div>
  );
}
