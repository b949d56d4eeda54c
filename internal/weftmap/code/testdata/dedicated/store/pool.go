package store

import (
	"fmt"
	u "internal/util"
	_ "embed"
)

import "os"

type Pool struct {
	size int
}

func NewPool() *Pool {
	fmt.Println("new")
	return &Pool{}
}

func (p *Pool) Get() int {
	u.Do()
	v := p
	v.Do()
	embed.FS()
	go func() { NewPool() }()
	return p.Get()
}
