// A minimal client on Go's net/http doing tarnwell's work (without signing or
// a result file), so that the benchmark can set tarnwell's numbers beside
// another stack's on the same machine and fake. The same work as
// reference_client.mjs, on a stack with its own HTTP/2 and TLS and no
// single-threaded event loop.
//
//	reference_client --url https://127.0.0.1:PORT/ --ca CA.pem --csv FILE --proto h1|h2
//
// Streams the CSV (first non-empty line a header; rows whose first field is
// 14 bytes become updates), PUTs batches of 25 to v3/passesBatch, ten batches
// in flight per round of 250, waiting for all ten before the next round.
// Prints one JSON line: {"passes":..,"succeeded":..,"cpuUserUs":..,
// "cpuSysUs":..,"maxRssKb":..} where the CPU time covers the work only.
package main

import (
	"bufio"
	"bytes"
	"crypto/tls"
	"crypto/x509"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"net/http"
	"os"
	"strings"
	"sync"
	"syscall"
)

const (
	batchSize       = 25
	batchesPerRound = 10
	idBytes         = 14
)

var authorization = "VRAuth " + strings.Repeat("x", 36) + "." + strings.Repeat("y", 280) + "." +
	strings.Repeat("z", 43)

type passUpdate struct {
	ID            string   `json:"id"`
	DynamicImages struct{} `json:"dynamicImages"`
	IsInvalid     bool     `json:"isInvalid"`
}

func fail(format string, args ...any) {
	fmt.Fprintf(os.Stderr, "reference client: "+format+"\n", args...)
	os.Exit(1)
}

func newClient(caFile, proto string) *http.Client {
	pem, err := os.ReadFile(caFile)
	if err != nil {
		fail("%v", err)
	}
	roots := x509.NewCertPool()
	if !roots.AppendCertsFromPEM(pem) {
		fail("no certificate in %s", caFile)
	}
	transport := &http.Transport{
		TLSClientConfig:     &tls.Config{RootCAs: roots},
		MaxConnsPerHost:     batchesPerRound,
		MaxIdleConnsPerHost: batchesPerRound,
	}
	if proto == "h2" {
		transport.ForceAttemptHTTP2 = true
	} else {
		// A non-nil empty map keeps the transport on HTTP/1.1.
		transport.TLSNextProto = map[string]func(string, *tls.Conn) http.RoundTripper{}
	}
	return &http.Client{Transport: transport}
}

// put sends one batch and returns how many ids the answer lists.
func put(client *http.Client, url string, batch []passUpdate) (int, error) {
	body, err := json.Marshal(batch)
	if err != nil {
		return 0, err
	}
	req, err := http.NewRequest(http.MethodPut, url, bytes.NewReader(body))
	if err != nil {
		return 0, err
	}
	req.Header.Set("Content-Type", "application/json")
	req.Header.Set("Authorization", authorization)
	resp, err := client.Do(req)
	if err != nil {
		return 0, err
	}
	defer resp.Body.Close()
	reply, err := io.ReadAll(resp.Body)
	if err != nil {
		return 0, err
	}
	if resp.StatusCode != http.StatusOK {
		return 0, fmt.Errorf("status %d", resp.StatusCode)
	}
	var ids []string
	if err := json.Unmarshal(reply, &ids); err != nil {
		return 0, err
	}
	return len(ids), nil
}

func main() {
	url := flag.String("url", "", "the service's base URL")
	ca := flag.String("ca", "", "the CA to trust, PEM")
	csv := flag.String("csv", "", "the input file")
	proto := flag.String("proto", "", "h1 or h2")
	flag.Parse()
	if *url == "" || *ca == "" || *csv == "" || (*proto != "h1" && *proto != "h2") {
		fail("--url, --ca, --csv and --proto h1|h2 are required")
	}

	var start syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &start)

	client := newClient(*ca, *proto)
	batchURL := strings.TrimSuffix(*url, "/") + "/v3/passesBatch"

	passes, succeeded := 0, 0
	var round [][]passUpdate
	var batch []passUpdate
	sendRound := func() {
		counts := make([]int, len(round))
		errs := make([]error, len(round))
		var wg sync.WaitGroup
		for i := range round {
			wg.Add(1)
			go func(i int) {
				defer wg.Done()
				counts[i], errs[i] = put(client, batchURL, round[i])
			}(i)
		}
		wg.Wait()
		for i := range round {
			if errs[i] != nil {
				fail("%v", errs[i])
			}
			succeeded += counts[i]
		}
		round = round[:0]
	}

	file, err := os.Open(*csv)
	if err != nil {
		fail("%v", err)
	}
	defer file.Close()
	lines := bufio.NewScanner(file)
	lines.Buffer(make([]byte, 64*1024), 1<<20)
	sawHeader := false
	for lines.Scan() {
		line := strings.TrimSuffix(lines.Text(), "\r")
		if !sawHeader {
			sawHeader = line != ""
			continue
		}
		id, _, _ := strings.Cut(line, ",")
		if len(id) != idBytes {
			continue
		}
		passes++
		batch = append(batch, passUpdate{ID: id, IsInvalid: true})
		if len(batch) == batchSize {
			round = append(round, batch)
			batch = nil
			if len(round) == batchesPerRound {
				sendRound()
			}
		}
	}
	if err := lines.Err(); err != nil {
		fail("%v", err)
	}
	if len(batch) > 0 {
		round = append(round, batch)
	}
	if len(round) > 0 {
		sendRound()
	}
	client.CloseIdleConnections()

	var end syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &end)
	us := func(t syscall.Timeval) int64 { return t.Sec*1_000_000 + t.Usec }
	out, _ := json.Marshal(map[string]int64{
		"passes":    int64(passes),
		"succeeded": int64(succeeded),
		"cpuUserUs": us(end.Utime) - us(start.Utime),
		"cpuSysUs":  us(end.Stime) - us(start.Stime),
		"maxRssKb":  end.Maxrss,
	})
	fmt.Println(string(out))
}
