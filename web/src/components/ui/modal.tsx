// A modal box over a dimmed page: Escape and a click beside it close it.
import { useEffect, type ReactNode } from "react";
import { cn } from "@/lib/utils";

export function Modal({
  onClose,
  children,
  className,
  label,
}: {
  onClose: () => void;
  children: ReactNode;
  className?: string;
  label?: string;
}) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);
  return (
    <div
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/50 p-4"
      onClick={onClose}
      data-testid="modal-backdrop"
    >
      <div
        role="dialog"
        aria-modal="true"
        aria-label={label}
        // Never taller than the window: a long text inside scrolls with the box.
        className={cn("max-h-full w-full max-w-lg overflow-y-auto rounded-lg border bg-background p-5 shadow-xl", className)}
        onClick={(e) => e.stopPropagation()}
      >
        {children}
      </div>
    </div>
  );
}
