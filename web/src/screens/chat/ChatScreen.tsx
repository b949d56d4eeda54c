// The conversation with one agent: loads it, sends (streamed when idle,
// queued when busy), shows the streamed answer, keeps the queued messages,
// turns daemon events into notices and replays what the live stream missed.
import { useInfiniteQuery, useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { useNavigate, useParams } from "react-router";
import { api } from "@/api/api";
import type { HistoryTurn } from "@/api/types";
import { openEventStream } from "@/events/hub";
import { queries } from "@/api/queries";
import { agentStatesQuery, daemonStatusQuery, settingsQuery } from "@/api/sharedQueries";
import { useAgentsStore } from "@/stores/agentsStore";
import { emptyChat, useChatStore, useTypewriter } from "@/stores/chatStore";
import { ChatHeader, ChatInspector, Composer, DiagnosticsStrip, type InspectorMode } from "./frame";
import {
  buildRows,
  buildTimelineItems,
  HISTORY_PAGE,
  initialPin,
  isStreaming,
  scrollPin,
  sessionMessages,
  shouldVirtualise,
  syncPendingTurns,
  TIMELINE_POLL,
  TIMELINE_POLL_MS,
  VISIBLE_STEP,
  type ScrollInput,
  type ScrollPin,
  type TimelineEvent,
} from "./rules";
import { ChatRowList, useRowVirtualizer } from "./ChatRowList";
import { HistoryPanel, PendingTurnsStrip, type Party, type RowContext } from "./rows";
import { useOffsetIn } from "./scrollOffset";
import { ChatSession, SESSION_LIMIT } from "./session";
import { chatKo as t } from "./strings";
import { chatKeys } from "@/api/keys";

export default function ChatScreen({ agentId }: { name?: string; agentId?: string }) {
  const params = useParams();
  const id = agentId ?? params.id ?? "";
  const agent = useAgentsStore((s) => s.agents.find((a) => a.id === id));
  const empty = useAgentsStore((s) => s.agents.length === 0);
  if (!agent) {
    return (
      <div data-testid="chat-missing" className="flex h-full items-center justify-center text-sm text-muted-foreground">
        {empty ? t.loadingAgent : t.chooseAgent}
      </div>
    );
  }
  return <Conversation key={id} agentId={id} />;
}

function Conversation({ agentId: id }: { agentId: string }) {
  const client = useQueryClient();
  const navigate = useNavigate();
  const agent = useAgentsStore((s) => s.agents.find((a) => a.id === id))!;
  const master = agent.class === "velmar_master";
  const chat = useChatStore((s) => s.chats[id]) ?? EMPTY;
  useTypewriter();

  const { data: settings } = useQuery(settingsQuery);
  // The sidebar polls the agent states; a second timer here would double the requests.
  const { data: states } = useQuery({ ...agentStatesQuery, refetchInterval: false });
  const { data: status } = useQuery(daemonStatusQuery);
  const history = useInfiniteQuery({
    queryKey: chatKeys.historyOf(id),
    queryFn: ({ pageParam }) => api.getAgentHistory(id, { limit: HISTORY_PAGE, ...(pageParam ? { before: pageParam } : {}) }),
    initialPageParam: "",
    getNextPageParam: (last: HistoryTurn[]) =>
      Array.isArray(last) && last.length >= HISTORY_PAGE ? String(last[0]?.CreatedAt ?? "") || undefined : undefined,
    staleTime: 30_000,
  });
  const events = useQuery({
    queryKey: chatKeys.eventsOf(id),
    queryFn: () => api.getAgentChatEvents(id, { limit: TIMELINE_POLL }) as Promise<TimelineEvent[]>,
    refetchInterval: TIMELINE_POLL_MS,
    staleTime: 2_000,
  });
  const queue = useQuery({ ...queries.turnQueue(id), refetchOnWindowFocus: true });

  const session = useMemo(
    () =>
      new ChatSession(id, {
        api,
        invalidate: (key) => void client.invalidateQueries({ queryKey: key }),
        reloadAgents: () => {
          api
            .listAgents()
            .then((list) => useAgentsStore.getState().setAgents(list))
            .catch(() => undefined);
        },
        cachedEvents: () => client.getQueryData<TimelineEvent[]>(chatKeys.eventsOf(id)),
        storeEvents: (list) => client.setQueryData(chatKeys.eventsOf(id), list),
        // Until the daemon answers again, its last "busy" would keep the chips at running.
        onStreamBroken: (brokenId) =>
          client.setQueryData(agentStatesQuery.queryKey, (old) => {
            const state = old?.[brokenId];
            return old && state?.state === "busy" ? { ...old, [brokenId]: { ...state, state: "idle" } } : old;
          }),
        onFired: (firedId) => {
          const store = useAgentsStore.getState();
          store.removeAgent(firedId);
          if (firedId !== id) return;
          const next = useAgentsStore.getState().agents[0];
          void navigate(next ? `/a/${encodeURIComponent(next.id)}` : "/a", { replace: true });
        },
      }),
    [id, client, navigate],
  );
  useEffect(() => () => session.dispose(), [session]);
  const diag = useSyncExternalStore(
    (fn) => session.subscribe(fn),
    () => session.diag,
  );

  // Step 1: a fresh view of the agent, the session read and the to-dos.
  const [visible, setVisible] = useState(VISIBLE_STEP);
  useEffect(() => {
    const s = useChatStore.getState();
    s.resetDispatches(id);
    session.forget();
    let live = true;
    api
      .getSession(id, SESSION_LIMIT)
      .then((answer) => {
        if (!live) return;
        const messages = sessionMessages(answer?.messages);
        const c = useChatStore.getState().chats[id];
        const busy =
          c &&
          (c.messages.length > 0 ||
            c.loading ||
            (c.streamingThinking ?? "") !== "" ||
            c.streamingTools.length > 0 ||
            c.streamingMessages.length > 0 ||
            c.pendingTurns.length > 0);
        if (busy) useChatStore.getState().insertMessagesChronologically(id, messages);
        else useChatStore.getState().setMessages(id, messages);
        session.forget();
        session.processTimeline(client.getQueryData<TimelineEvent[]>(chatKeys.eventsOf(id)));
      })
      .catch(() => undefined);
    api
      .getAgentTodos(id)
      .then((answer) => live && useChatStore.getState().setTodos(id, Array.isArray(answer?.todos) ? answer.todos : []))
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [id, session, client]);

  // Step 4 on every poll answer.
  useEffect(() => {
    if (Array.isArray(events.data)) session.processTimeline(events.data);
  }, [events.data, session]);

  // Step 3 on every queue answer.
  useEffect(() => {
    if (!Array.isArray(queue.data)) return;
    const s = useChatStore.getState();
    s.setPendingTurns(id, syncPendingTurns(s.chats[id]?.pendingTurns ?? [], queue.data, Date.now()));
  }, [queue.data, id]);

  // Steps 5 and 6: replay on focus and visibility, the agent's live events.
  useEffect(() => {
    const replay = () => void session.replay();
    window.addEventListener("focus", replay);
    document.addEventListener("visibilitychange", replay);
    const stop = openEventStream(id, (e) => session.handleLiveEvent(e));
    return () => {
      window.removeEventListener("focus", replay);
      document.removeEventListener("visibilitychange", replay);
      stop();
    };
  }, [id, session]);

  // Scrolling.
  const scroller = useRef<HTMLDivElement>(null);
  // The pin lives in a ref: every scroll event moves it, and redrawing the
  // screen for each would redraw the rows in view. Only the jump button draws.
  const pinRef = useRef<ScrollPin>(initialPin());
  const [showJump, setShowJump] = useState(false);
  const dispatchPin = useCallback((e: ScrollInput) => {
    pinRef.current = scrollPin(pinRef.current, e);
    setShowJump(pinRef.current.showJump);
  }, []);

  const hidden = Math.max(0, chat.messages.length - visible);
  const visibleMessages = useMemo(() => chat.messages.slice(hidden), [chat.messages, hidden]);
  const items = useMemo(
    () => buildTimelineItems(visibleMessages, chat.dispatches, hidden),
    [visibleMessages, chat.dispatches, hidden],
  );
  const rows = useMemo(
    () =>
      buildRows({
        items,
        hidden,
        thinking: chat.streamingThinking,
        tools: chat.streamingTools,
        live: chat.streamingMessages,
        pendingCount: chat.pendingTurns.length,
        loading: chat.loading,
      }),
    [items, hidden, chat.streamingThinking, chat.streamingTools, chat.streamingMessages, chat.pendingTurns.length, chat.loading],
  );
  const stream = {
    loading: chat.loading,
    thinking: chat.streamingThinking,
    tools: chat.streamingTools,
    live: chat.streamingMessages,
  };
  const streaming = isStreaming(stream);
  const virtual = shouldVirtualise(rows.length, stream);
  const listTop = useRef<HTMLDivElement>(null);
  const listMargin = useOffsetIn(scroller, listTop, virtual);
  const virtualizer = useRowVirtualizer(rows, virtual, scroller, listMargin);

  const scrollToEnd = useCallback(
    (smooth: boolean) => {
      const el = scroller.current;
      if (!el) return;
      if (virtual && rows.length > 0) virtualizer.scrollToIndex(rows.length - 1, { align: "end" });
      else el.scrollTo({ top: el.scrollHeight, behavior: smooth ? "smooth" : "auto" });
    },
    [virtual, rows.length, virtualizer],
  );

  // A row that grows after its first draw (a long answer is drawn over a
  // few frames, a virtual row is measured) keeps a pinned view at the end.
  const content = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = content.current;
    if (!el || typeof ResizeObserver !== "function") return;
    const observer = new ResizeObserver(() => {
      if (pinRef.current.pinned) scrollToEnd(false);
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [scrollToEnd]);

  const shownChars = chat.streamingMessages.reduce((n, m) => n + m.displayedText.length, 0);
  useLayoutEffect(() => {
    if (pinRef.current.pinned) scrollToEnd(!(streaming || chat.loading));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [
    chat.messages.length,
    chat.streamingThinking,
    chat.streamingTools.length,
    chat.streamingMessages.length,
    chat.pendingTurns.length,
    shownChars,
  ]);

  const onScroll = () => {
    const el = scroller.current;
    if (el) dispatchPin({ kind: "scroll", offset: el.scrollTop, height: el.scrollHeight, view: el.clientHeight });
  };
  const jump = () => {
    dispatchPin({ kind: "pin" });
    scrollToEnd(true);
  };
  const showMore = useCallback(() => {
    const el = scroller.current;
    const before = el?.scrollHeight ?? 0;
    setVisible((v) => v + VISIBLE_STEP);
    requestAnimationFrame(() => {
      if (el) el.scrollTop += el.scrollHeight - before;
    });
  }, []);

  // Sending, stop and cancel.
  const [stopError, setStopError] = useState("");
  const send = (text: string) => {
    dispatchPin({ kind: "pin" });
    void session.send(text);
  };
  const stop = () => {
    void session.stop().then(setStopError);
  };
  const cancelQueued = (queueId: string) => void session.cancelQueued(queueId);
  // A message written for this agent in another screen is sent once, as a
  // turn of its own; whatever the composer holds stays there.
  const outbox = useChatStore((s) => s.chats[id]?.outbox ?? "");
  useEffect(() => {
    if (outbox === "") return;
    const text = useChatStore.getState().takeOutbox(id);
    if (text === "") return;
    dispatchPin({ kind: "pin" });
    void session.send(text);
  }, [id, outbox, session, dispatchPin]);

  // Busy and the inspector.
  const [manual, setManual] = useState(false);
  const stateBusy = states?.[id]?.state === "busy";
  const activePending = chat.pendingTurns.filter((p) => p.status === "queued" || p.status === "running").length;
  const busy = chat.loading || stateBusy || activePending > 0 || streaming;
  const mode: InspectorMode = busy ? "auto" : manual ? "manual" : "closed";
  const working = chat.loading || stateBusy;

  const agentParty: Party = useMemo(() => ({ name: agent.name || t.ai, avatar: agent.avatar }), [agent.name, agent.avatar]);
  const userParty: Party = useMemo(
    () => ({ name: settings?.user_name || t.me, avatar: settings?.user_avatar }),
    [settings?.user_name, settings?.user_avatar],
  );
  const ctx: RowContext = useMemo(
    () => ({ master, agentName: agent.name, agent: agentParty, user: userParty, onShowMore: showMore }),
    [master, agent.name, agentParty, userParty, showMore],
  );
  const historyTurns = useMemo(
    () =>
      (history.data?.pages ?? [])
        .slice()
        .reverse()
        .flatMap((p) => (Array.isArray(p) ? p : [])),
    [history.data],
  );
  const workStatus = () => void navigate("/work-status");

  return (
    <div data-testid="chat-screen" data-agent-id={id} data-loading={chat.loading} className="flex h-full min-h-0">
      <div className="flex min-w-0 flex-1 flex-col">
        <ChatHeader
          agent={agent}
          master={master}
          settings={settings}
          status={status}
          working={working}
          pending={chat.pendingTurns}
          todoCount={chat.todos.length}
          liveTools={chat.streamingTools.length}
          liveMessages={chat.streamingMessages.length}
          lastLiveAt={diag.lastSSEAt}
          inspectorOpen={mode !== "closed"}
          inspectorMode={mode}
          onToggle={() => !busy && setManual((v) => !v)}
          onWorkStatus={workStatus}
        />
        {settings?.developer_diagnostics === true && <DiagnosticsStrip diag={diag} loading={chat.loading} />}
        <div className="relative min-h-0 flex-1">
          <div
            ref={scroller}
            data-testid="chat-scroll"
            data-virtual={virtual}
            onScroll={onScroll}
            onWheel={(e) => dispatchPin({ kind: "wheel", deltaY: e.deltaY })}
            onTouchMove={() => dispatchPin({ kind: "touch" })}
            className="h-full overflow-y-auto px-4 py-4"
          >
            <div ref={content} className="mx-auto flex max-w-4xl flex-col gap-3">
              <HistoryPanel
                turns={historyTurns}
                hasMore={history.hasNextPage}
                loading={history.isFetchingNextPage}
                onMore={() => void history.fetchNextPage()}
                scroller={scroller}
              />
              <div ref={listTop} className="flex flex-col gap-3">
                <ChatRowList rows={rows} virtual={virtual} virtualizer={virtualizer} ctx={ctx} />
              </div>
            </div>
          </div>
          {showJump && (
            <button
              type="button"
              data-testid="jump-latest"
              onClick={jump}
              className="absolute bottom-3 left-1/2 -translate-x-1/2 rounded-full border bg-card px-3 py-1 text-xs shadow"
            >
              {t.jumpToLatest}
            </button>
          )}
        </div>
        <PendingTurnsStrip turns={chat.pendingTurns} user={userParty} onCancel={cancelQueued} />
        <Composer
          onSend={send}
          agentId={id}
          {...(chat.loading ? { onStop: stop } : {})}
          stopError={stopError}
          running={chat.loading || stateBusy}
          pendingCount={activePending}
          placeholder={master ? t.placeholderMaster : t.placeholder}
        />
      </div>
      {mode !== "closed" && (
        <ChatInspector
          agent={agent}
          status={status}
          working={working}
          pending={chat.pendingTurns}
          todos={chat.todos}
          liveTools={chat.streamingTools.length}
          liveMessages={chat.streamingMessages.length}
          lastLiveAt={diag.lastSSEAt}
          onCancelQueued={cancelQueued}
          onClearTodos={() => useChatStore.getState().setTodos(id, [])}
          onWorkStatus={workStatus}
        />
      )}
    </div>
  );
}

const EMPTY = emptyChat();
