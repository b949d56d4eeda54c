import { useState } from "react";
import { avatarFontSize, avatarInitial } from "@/lib/avatar";
import { cn } from "@/lib/utils";

export interface AvatarProps {
  src?: string | null;
  name?: string | null;
  size?: number;
  className?: string;
}

export function Avatar({ src, name, size = 28, className }: AvatarProps) {
  const box = { width: size, height: size };
  // An image that fails to load gives way to the letter.
  const [failed, setFailed] = useState<string | null>(null);
  if (src && failed !== src) {
    return (
      <img
        data-slot="avatar"
        src={src}
        alt=""
        style={box}
        onError={() => setFailed(src)}
        className={cn("shrink-0 rounded-full object-cover", className)}
      />
    );
  }
  return (
    <span
      data-slot="avatar"
      aria-hidden="true"
      style={{ ...box, fontSize: avatarFontSize(size) }}
      className={cn(
        "inline-flex shrink-0 select-none items-center justify-center rounded-full bg-primary/15 font-bold text-primary",
        className,
      )}
    >
      {avatarInitial(name)}
    </span>
  );
}
