// A yamux peer for the multiplexer tests, on HashiCorp's implementation.
//
//	yamux_peer echo-server ADDR          accept streams; echo each one after its FIN
//	yamux_peer client ADDR N SIZE        open N streams, send SIZE bytes, half-close, check the echo
//	yamux_peer backlog-server ADDR       accept backlog of 2, never accept
//	yamux_peer reset-client ADDR N       open N streams and report how the last one's read ends
package main

import (
	"bytes"
	"fmt"
	"io"
	"io/ioutil"
	"net"
	"os"
	"strconv"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
)

func pattern(n int, seed int) []byte {
	b := make([]byte, n)
	for i := range b {
		b[i] = byte((i*7 + seed) % 251)
	}
	return b
}

func readAfterClose(st *yamux.Stream, size int) ([]byte, error) {
	got := make([]byte, 0, size)
	buf := make([]byte, 32768)
	deadline := time.Now().Add(100 * time.Second)
	for len(got) < size {
		n, err := st.Read(buf)
		got = append(got, buf[:n]...)
		if err == io.EOF && n == 0 {
			if time.Now().After(deadline) {
				return got, fmt.Errorf("timed out after %d bytes", len(got))
			}
			time.Sleep(5 * time.Millisecond)
			continue
		}
		if err != nil && err != io.EOF {
			return got, err
		}
	}
	// Nothing may follow the echo.
	time.Sleep(50 * time.Millisecond)
	if n, _ := st.Read(buf); n != 0 {
		return got, fmt.Errorf("%d bytes after the echo", n)
	}
	return got, nil
}

func main() {
	mode, addr := os.Args[1], os.Args[2]
	conn, err := net.DialTimeout("tcp", addr, 30*time.Second)
	if err != nil {
		fmt.Println("fail dial", err)
		os.Exit(1)
	}
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = ioutil.Discard
	switch mode {
	case "echo-server":
		s, err := yamux.Server(conn, cfg)
		if err != nil {
			fmt.Println("fail", err)
			os.Exit(1)
		}
		for {
			st, err := s.AcceptStream()
			if err != nil {
				fmt.Println("done")
				return
			}
			go func(st *yamux.Stream) {
				data, err := io.ReadAll(st)
				if err != nil {
					st.Close()
					return
				}
				st.Write(data)
				st.Close()
			}(st)
		}
	case "backlog-server":
		cfg.AcceptBacklog = 2
		s, err := yamux.Server(conn, cfg)
		if err != nil {
			fmt.Println("fail", err)
			os.Exit(1)
		}
		<-s.CloseChan()
		fmt.Println("done")
	case "client":
		n, _ := strconv.Atoi(os.Args[3])
		size, _ := strconv.Atoi(os.Args[4])
		s, err := yamux.Client(conn, cfg)
		if err != nil {
			fmt.Println("fail", err)
			os.Exit(1)
		}
		var wg sync.WaitGroup
		errs := make(chan string, n)
		for i := 0; i < n; i++ {
			wg.Add(1)
			go func(i int) {
				defer wg.Done()
				st, err := s.OpenStream()
				if err != nil {
					errs <- "open " + err.Error()
					return
				}
				want := pattern(size, i)
				if _, err := st.Write(want); err != nil {
					errs <- "write " + err.Error()
					return
				}
				st.Close() // half-close: FIN, reading goes on
				// This yamux answers a read after the local close with EOF
				// while nothing is buffered, so poll until the echo is in.
				got, err := readAfterClose(st, size)
				if err != nil {
					errs <- "read " + err.Error()
					return
				}
				if !bytes.Equal(got, want) {
					errs <- fmt.Sprintf("stream %d: %d bytes differ from %d", i, len(got), len(want))
				}
			}(i)
		}
		wg.Wait()
		close(errs)
		for e := range errs {
			fmt.Println("fail", e)
			os.Exit(1)
		}
		fmt.Println("ok", n)
		s.Close()
	case "reset-client":
		s, err := yamux.Client(conn, cfg)
		if err != nil {
			fmt.Println("fail", err)
			os.Exit(1)
		}
		n, _ := strconv.Atoi(os.Args[3])
		var st *yamux.Stream
		for i := 0; i < n; i++ {
			st, err = s.OpenStream()
			if err != nil {
				fmt.Println("fail", err)
				os.Exit(1)
			}
			st.Write([]byte("x"))
		}
		buf := make([]byte, 16)
		_, err = st.Read(buf)
		for err == nil {
			_, err = st.Read(buf)
		}
		fmt.Println("ended", err)
		s.Close()
	}
}
