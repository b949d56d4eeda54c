// The settings page: the section list on the left, the chosen section on the right.
import { Suspense, type ComponentType, type ReactNode } from "react";
import { useNavigate, useSearchParams } from "react-router";
import { cn } from "@/lib/utils";
import { AccountSettings } from "./AccountSettings";
import { AppearanceSettings, DiagnosticsSettings } from "./AppearanceSettings";
import { AutoModeSettings } from "./AutoModeSettings";
import { ConversationHistorySettings } from "./ConversationHistorySettings";
import { PlaceholderSection } from "./parts";
import { ProviderSettings } from "./ProviderSettings";
import { RuntimeShutdownSection } from "./RuntimeShutdownSection";
import { fullHeightSections, sectionGroups, sectionHref, sectionOf, type HostedSections, type SectionId } from "./sections";
import { s } from "./strings";

/** A section that another screen shows; the shell hands those screens in. */
function Hosted({ section: Section }: { section: ComponentType | undefined }) {
  if (!Section) return null;
  return (
    <Suspense fallback={null}>
      <Section />
    </Suspense>
  );
}

function body(id: SectionId, hosted: Partial<HostedSections>): ReactNode {
  switch (id) {
    case "general":
      return (
        <>
          <AppearanceSettings />
          <DiagnosticsSettings />
          <RuntimeShutdownSection />
        </>
      );
    case "account":
      return <AccountSettings />;
    case "conversation-history":
      return <ConversationHistorySettings />;
    case "usage":
      return <PlaceholderSection title={s.sections.usage} message={s.usageMessage} />;
    case "provider":
      return <ProviderSettings />;
    case "billing":
      return <PlaceholderSection title={s.sections.billing} message={s.billingMessage} />;
    case "features":
      return <AutoModeSettings />;
    default:
      return <Hosted section={hosted[id]} />;
  }
}

export default function SettingsPage({ hosted = {} }: { hosted?: Partial<HostedSections> }) {
  const [params] = useSearchParams();
  const navigate = useNavigate();
  const section = sectionOf(params.get("section"));
  const full = fullHeightSections.has(section);
  return (
    <div data-testid="settings-page" className="flex h-screen w-full overflow-hidden bg-background text-foreground">
      <nav className="flex h-full w-56 shrink-0 flex-col border-r bg-sidebar text-sidebar-foreground">
        <div className="flex items-center gap-2 px-3 py-3">
          <button
            type="button"
            title={s.back}
            aria-label={s.back}
            onClick={() => navigate("/a")}
            className="rounded-md px-2 py-1 text-sm hover:bg-sidebar-accent"
          >
            ←
          </button>
          <h1 className="text-sm font-semibold">{s.title}</h1>
        </div>
        <div className="min-h-0 flex-1 space-y-4 overflow-y-auto px-2 pb-4">
          {sectionGroups.map((g) => (
            <div key={g.label} className="space-y-0.5">
              <p className="px-2 pb-1 text-[10px] font-medium uppercase tracking-wider text-muted-foreground">{g.label}</p>
              {g.ids.map((id) => (
                <button
                  key={id}
                  type="button"
                  data-section={id}
                  aria-current={id === section ? "page" : undefined}
                  onClick={() => navigate(sectionHref(id))}
                  className={cn(
                    "block w-full rounded-md px-2 py-1.5 text-left text-sm",
                    id === section
                      ? "bg-background font-medium text-foreground shadow-sm"
                      : "text-muted-foreground hover:bg-sidebar-accent hover:text-foreground",
                  )}
                >
                  {s.sections[id]}
                </button>
              ))}
            </div>
          ))}
        </div>
      </nav>
      {full ? (
        <main data-testid="settings-main" data-section={section} className="flex h-full min-w-0 flex-1 flex-col overflow-hidden">
          {body(section, hosted)}
        </main>
      ) : (
        <main data-testid="settings-main" data-section={section} className="h-full min-w-0 flex-1 overflow-y-auto">
          <div key={section} className="flex max-w-3xl flex-col gap-8 py-8 pr-8 pl-4">
            {body(section, hosted)}
          </div>
        </main>
      )}
    </div>
  );
}
