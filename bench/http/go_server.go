// The reference: the same routes on Go's net/http. With a second argument
// (a file holding the daemon's GET /v1/agents answer) it also serves that
// list at /v1/agents the way a Go daemon would: records held in memory as
// structs, encoded for every request.
package main

import (
	"encoding/json"
	"fmt"
	"net"
	"net/http"
	"os"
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
	mux.HandleFunc("/sse", func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Type", "text/event-stream")
		fmt.Fprint(w, "event: hello\ndata: {}\n\n")
		w.(http.Flusher).Flush()
		<-r.Context().Done()
	})
	ln, err := net.Listen("tcp", os.Args[1])
	if err != nil {
		panic(err)
	}
	fmt.Println("listening on", ln.Addr())
	srv := &http.Server{Handler: mux, ReadHeaderTimeout: 5 * time.Second}
	srv.Serve(ln)
}
