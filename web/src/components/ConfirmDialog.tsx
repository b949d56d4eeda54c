// A modal yes/no question. No close cross: the user answers it.
import { Button } from "@/components/ui/button";
import { ko } from "@/strings/ko";

export function ConfirmDialog(props: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: string;
  description?: string;
  confirmLabel?: string;
  cancelLabel?: string;
  destructive?: boolean;
  onConfirm: () => void;
}) {
  if (!props.open) return null;
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/50 p-6">
      <div
        role="alertdialog"
        data-testid="confirm-dialog"
        className="flex max-h-full w-full max-w-md flex-col gap-3 rounded-lg border bg-background p-5 shadow-lg"
      >
        <h2 className="font-semibold">{props.title}</h2>
        {/* The question may quote a name of any length: it scrolls, the answers stay in view. */}
        {props.description && (
          <p className="min-h-0 overflow-y-auto text-sm [overflow-wrap:anywhere] text-muted-foreground">{props.description}</p>
        )}
        <div className="mt-2 flex justify-end gap-2">
          <Button variant="outline" data-testid="confirm-cancel" onClick={() => props.onOpenChange(false)}>
            {props.cancelLabel ?? ko.dialog.cancel}
          </Button>
          <Button
            data-testid="confirm-ok"
            variant={props.destructive ? "destructive" : "default"}
            onClick={() => {
              props.onConfirm();
              props.onOpenChange(false);
            }}
          >
            {props.confirmLabel ?? ko.dialog.confirm}
          </Button>
        </div>
      </div>
    </div>
  );
}
