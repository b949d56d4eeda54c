// Opens N event streams (GET /v1/events) to a server, 200 at a time, and
// reports the server's resident memory and threads before and after
// (/proc/PID/status); then, with every stream still open, asks GET /healthz
// and GET /v1/agents PROBES times each on a new connection and reports how
// many were answered 200 and their median time; then publishes ROUNDS
// events through POST /bench/publish, one at a time, and reports for each
// how long the publishing request took to answer, how long Publish itself
// took (the server's X-Publish-Nanos), how many streams had the event and
// when the last one had it. A stream counts as open once its head says 200.
//
//	sse_client ADDR N PID TOKEN ROUNDS [PROBES]
package main

import (
	"bufio"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"sort"
	"strconv"
	"strings"
	"sync"
	"time"
)

func status(pid, field string) int {
	data, err := os.ReadFile("/proc/" + pid + "/status")
	if err != nil {
		return 0
	}
	for _, line := range strings.Split(string(data), "\n") {
		if strings.HasPrefix(line, field+":") {
			f := strings.Fields(line)
			n, _ := strconv.Atoi(f[1])
			return n
		}
	}
	return 0
}

func median(v []float64) float64 {
	if len(v) == 0 {
		return 0
	}
	s := append([]float64(nil), v...)
	sort.Float64s(s)
	return s[len(s)/2]
}

func main() {
	addr, pid, token := os.Args[1], os.Args[3], os.Args[4]
	n, _ := strconv.Atoi(os.Args[2])
	rounds, _ := strconv.Atoi(os.Args[5])
	probes := 0
	if len(os.Args) > 6 {
		probes, _ = strconv.Atoi(os.Args[6])
	}
	rssBefore, threadsBefore := status(pid, "VmRSS"), status(pid, "Threads")

	arrivals := make(chan time.Time, n)
	conns := make([]net.Conn, n)
	var wg sync.WaitGroup
	var mu sync.Mutex
	sem := make(chan struct{}, 200)
	failed := 0
	for i := 0; i < n; i++ {
		wg.Add(1)
		sem <- struct{}{}
		go func(i int) {
			defer wg.Done()
			defer func() { <-sem }()
			c, err := net.Dial("tcp", addr)
			if err == nil {
				_, err = fmt.Fprintf(c, "GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\nAccept: text/event-stream\r\n\r\n", token)
			}
			var r *bufio.Reader
			if err == nil {
				r = bufio.NewReader(c)
				status, e := r.ReadString('\n')
				if e != nil {
					err = e
				} else if !strings.HasPrefix(status, "HTTP/1.1 200") {
					err = fmt.Errorf("refused: %s", strings.TrimSpace(status))
				}
			}
			if err == nil {
				for {
					line, e := r.ReadString('\n')
					if e != nil {
						err = e
						break
					}
					if line == "\r\n" {
						break // the head is in: the stream is open
					}
				}
			}
			mu.Lock()
			defer mu.Unlock()
			if err != nil {
				failed++
				if c != nil {
					c.Close()
				}
				return
			}
			conns[i] = c
			go func() {
				for {
					line, e := r.ReadString('\n')
					if e != nil {
						return
					}
					if strings.HasPrefix(line, "data:") {
						arrivals <- time.Now()
					}
				}
			}()
		}(i)
	}
	wg.Wait()
	open := n - failed
	time.Sleep(time.Second)
	rssAfter, threadsAfter := status(pid, "VmRSS"), status(pid, "Threads")
	fmt.Printf("open %d failed %d rss_kb %d %d threads %d %d per_stream_kb %.2f\n", open, failed, rssBefore,
		rssAfter, threadsBefore, threadsAfter, float64(rssAfter-rssBefore)/float64(open+boolInt(open == 0)))

	// Newcomers while every stream is held: each probe on a connection of its own.
	probe := func(path string) (int, float64) {
		fresh := &http.Client{Transport: &http.Transport{DisableKeepAlives: true}, Timeout: 10 * time.Second}
		ok := 0
		var took []float64
		for i := 0; i < probes; i++ {
			req, _ := http.NewRequest("GET", "http://"+addr+path, nil)
			req.Header.Set("Authorization", "Bearer "+token)
			start := time.Now()
			resp, err := fresh.Do(req)
			if err == nil {
				_, err = io.Copy(io.Discard, resp.Body)
				resp.Body.Close()
				if err == nil && resp.StatusCode == 200 {
					ok++
					took = append(took, float64(time.Since(start).Microseconds())/1000)
				}
			}
		}
		return ok, median(took)
	}
	if probes > 0 {
		hok, hms := probe("/healthz")
		aok, ams := probe("/v1/agents")
		fmt.Printf("probes healthz %d/%d median_ms %.2f agents %d/%d median_ms %.2f\n", hok, probes, hms, aok, probes, ams)
	}

	client := &http.Client{Transport: &http.Transport{MaxIdleConnsPerHost: 1}}
	complete := 0
	var replies, publishes, lasts []float64
	for round := 0; round < rounds && open > 0; round++ {
		req, _ := http.NewRequest("POST", "http://"+addr+"/bench/publish", nil)
		req.Header.Set("Authorization", "Bearer "+token)
		start := time.Now()
		resp, err := client.Do(req)
		if err != nil {
			fmt.Println("publish:", err)
			return
		}
		reply := time.Since(start)
		resp.Body.Close()
		publish, _ := strconv.ParseFloat(resp.Header.Get("X-Publish-Nanos"), 64)
		var last time.Time
		got := 0
		timeout := time.After(20 * time.Second)
	wait:
		for got < open {
			select {
			case t := <-arrivals:
				got++
				if t.After(last) {
					last = t
				}
			case <-timeout:
				break wait
			}
		}
		ms := func(d time.Duration) float64 { return float64(d.Microseconds()) / 1000 }
		fmt.Printf("round %d: reply %.2f ms, publish %.3f ms, %d/%d streams, last %.2f ms\n", round+1, ms(reply),
			publish/1e6, got, open, ms(last.Sub(start)))
		if got == open {
			complete++
		}
		replies = append(replies, ms(reply))
		publishes = append(publishes, publish/1e6)
		lasts = append(lasts, ms(last.Sub(start)))
		time.Sleep(300 * time.Millisecond)
	}
	fmt.Printf("median reply_ms %.2f publish_ms %.3f last_ms %.2f rss_kb_after_rounds %d complete %d/%d\n",
		median(replies), median(publishes), median(lasts), status(pid, "VmRSS"), complete, rounds)
	for _, c := range conns {
		if c != nil {
			c.Close()
		}
	}
}

func boolInt(b bool) int {
	if b {
		return 1
	}
	return 0
}
