// Opens N event streams to a server, waits for the first frame of each,
// says "open N" and holds them until its standard input closes.
package main

import (
	"bufio"
	"fmt"
	"net"
	"os"
	"strconv"
	"strings"
	"sync"
)

func main() {
	addr := os.Args[1]
	n, _ := strconv.Atoi(os.Args[2])
	conns := make([]net.Conn, n)
	var wg sync.WaitGroup
	sem := make(chan struct{}, 100)
	failed := 0
	var mu sync.Mutex
	for i := 0; i < n; i++ {
		wg.Add(1)
		sem <- struct{}{}
		go func(i int) {
			defer wg.Done()
			defer func() { <-sem }()
			c, err := net.Dial("tcp", addr)
			if err == nil {
				_, err = fmt.Fprintf(c, "GET /sse HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
			}
			if err == nil {
				r := bufio.NewReader(c)
				for {
					line, e := r.ReadString('\n')
					if e != nil {
						err = e
						break
					}
					if strings.HasPrefix(line, "data:") {
						break
					}
				}
			}
			mu.Lock()
			defer mu.Unlock()
			if err != nil {
				failed++
				return
			}
			conns[i] = c
		}(i)
	}
	wg.Wait()
	fmt.Printf("open %d failed %d\n", n-failed, failed)
	bufio.NewReader(os.Stdin).ReadString('\n')
	for _, c := range conns {
		if c != nil {
			c.Close()
		}
	}
}
