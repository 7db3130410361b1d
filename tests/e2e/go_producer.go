// Writes test archives with Go's compress/gzip and archive/tar, for the
// end-to-end tests. Only the standard library; built at test time.
//
//	go_producer gzip LEVEL < DATA > OUT.gz
//	go_producer tgz LEVEL NAME=PATH ... > OUT.tgz
//
// In the tgz form each NAME is a member: a directory when it ends in "/"
// (PATH is then ignored), else a regular file holding PATH's bytes. Every
// member is stamped 2001-02-03 04:05:06 UTC.
package main

import (
	"archive/tar"
	"compress/gzip"
	"fmt"
	"io"
	"os"
	"strconv"
	"strings"
	"time"
)

func fail(err error) {
	fmt.Fprintln(os.Stderr, "go_producer:", err)
	os.Exit(1)
}

func main() {
	if len(os.Args) < 3 {
		fail(fmt.Errorf("usage: go_producer gzip|tgz LEVEL [NAME=PATH ...]"))
	}
	level, err := strconv.Atoi(os.Args[2])
	if err != nil {
		fail(err)
	}
	zw, err := gzip.NewWriterLevel(os.Stdout, level)
	if err != nil {
		fail(err)
	}
	switch os.Args[1] {
	case "gzip":
		if _, err := io.Copy(zw, os.Stdin); err != nil {
			fail(err)
		}
	case "tgz":
		stamp := time.Date(2001, 2, 3, 4, 5, 6, 0, time.UTC)
		tw := tar.NewWriter(zw)
		for _, arg := range os.Args[3:] {
			name, path, _ := strings.Cut(arg, "=")
			if strings.HasSuffix(name, "/") {
				hdr := &tar.Header{Typeflag: tar.TypeDir, Name: name, Mode: 0755, ModTime: stamp}
				if err := tw.WriteHeader(hdr); err != nil {
					fail(err)
				}
				continue
			}
			data, err := os.ReadFile(path)
			if err != nil {
				fail(err)
			}
			hdr := &tar.Header{Typeflag: tar.TypeReg, Name: name, Mode: 0644, Size: int64(len(data)),
				ModTime: stamp}
			if err := tw.WriteHeader(hdr); err != nil {
				fail(err)
			}
			if _, err := tw.Write(data); err != nil {
				fail(err)
			}
		}
		if err := tw.Close(); err != nil {
			fail(err)
		}
	default:
		fail(fmt.Errorf("unknown form %q", os.Args[1]))
	}
	if err := zw.Close(); err != nil {
		fail(err)
	}
}
