// The reference: the same routes on Go's net/http. With a second argument
// (a file holding the daemon's GET /v1/agents answer) it also serves that
// list at /v1/agents the way a Go daemon would: records held in memory as
// structs, encoded for every request. /v1/events and /bench/publish are
// the event streams the way a Go daemon writes them: one goroutine and a
// 128-event channel per stream, the publisher encoding the event once and
// offering it to every channel without waiting (a full one drops it).
package main

import (
	"encoding/json"
	"fmt"
	"net"
	"net/http"
	"os"
	"strconv"
	"sync"
	"time"
)

type agent struct {
	ID                string   `json:"id"`
	Provider          string   `json:"provider,omitempty"`
	Name              string   `json:"name"`
	Class             string   `json:"class"`
	SystemPrompt      string   `json:"system_prompt"`
	Tools             []string `json:"tools,omitempty"`
	ModelOverride     string   `json:"model_override,omitempty"`
	ParentID          string   `json:"parent_id,omitempty"`
	CreatedAt         string   `json:"created_at"`
	LastActiveAt      string   `json:"last_active_at,omitempty"`
	Archived          bool     `json:"archived,omitempty"`
	ArchivedAt        string   `json:"archived_at,omitempty"`
	Avatar            string   `json:"avatar,omitempty"`
	DepartmentID      string   `json:"department_id,omitempty"`
	AllowedMCPServers []string `json:"allowed_mcp_servers"`
}

type broker struct {
	mu      sync.Mutex
	streams map[chan []byte]struct{}
	dropped uint64
}

func (b *broker) events(w http.ResponseWriter, r *http.Request) {
	h := w.Header()
	h.Set("Content-Type", "text/event-stream")
	h.Set("Cache-Control", "no-cache")
	h.Set("Connection", "keep-alive")
	h.Set("X-Accel-Buffering", "no")
	w.WriteHeader(http.StatusOK)
	w.(http.Flusher).Flush()
	ch := make(chan []byte, 128)
	b.mu.Lock()
	b.streams[ch] = struct{}{}
	b.mu.Unlock()
	defer func() {
		b.mu.Lock()
		delete(b.streams, ch)
		b.mu.Unlock()
	}()
	for {
		select {
		case <-r.Context().Done():
			return
		case frame := <-ch:
			if _, err := w.Write(frame); err != nil {
				return
			}
			w.(http.Flusher).Flush()
		}
	}
}

func (b *broker) publish(payload string) func(http.ResponseWriter, *http.Request) {
	return func(w http.ResponseWriter, r *http.Request) {
		start := time.Now()
		event, _ := json.Marshal(map[string]any{
			"tenant_id": "agent-7", "actor_id": "system", "type": "workflow.chat.delta",
			"payload": json.RawMessage(payload), "at": start.Format(time.RFC3339Nano),
		})
		frame := []byte("event: workflow.chat.delta\ndata: " + string(event) + "\n\n")
		b.mu.Lock()
		for ch := range b.streams {
			select {
			case ch <- frame:
			default:
				b.dropped++
			}
		}
		b.mu.Unlock()
		w.Header().Set("X-Publish-Nanos", strconv.FormatInt(time.Since(start).Nanoseconds(), 10))
		w.WriteHeader(http.StatusNoContent)
	}
}

func main() {
	mux := http.NewServeMux()
	if len(os.Args) > 2 {
		data, err := os.ReadFile(os.Args[2])
		if err != nil {
			panic(err)
		}
		var agents []agent
		if err := json.Unmarshal(data, &agents); err != nil {
			panic(err)
		}
		mux.HandleFunc("/v1/agents", func(w http.ResponseWriter, r *http.Request) {
			w.Header().Set("Content-Type", "application/json")
			json.NewEncoder(w).Encode(agents)
		})
	}
	mux.HandleFunc("/healthz", func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Type", "text/plain; charset=utf-8")
		fmt.Fprint(w, "ok\n")
	})
	b := &broker{streams: map[chan []byte]struct{}{}}
	payload := `{"agent_id":"agent-7","event":{"type":"text.delta","text":"` + string(make160x()) + `"}}`
	mux.HandleFunc("/v1/events", b.events)
	mux.HandleFunc("/bench/publish", b.publish(payload))
	ln, err := net.Listen("tcp", os.Args[1])
	if err != nil {
		panic(err)
	}
	fmt.Println("listening on", ln.Addr())
	srv := &http.Server{Handler: mux, ReadHeaderTimeout: 5 * time.Second}
	srv.Serve(ln)
}

func make160x() []byte {
	out := make([]byte, 160)
	for i := range out {
		out[i] = 'x'
	}
	return out
}
