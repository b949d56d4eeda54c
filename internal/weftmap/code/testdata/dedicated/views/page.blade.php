@extends('layouts.app')
@include('partials.header')
<div>
  @include("partials.header")
  @include('partials.footer', ['x' => 1])
  <livewire:user-profile.card />
  <button wire:click="save">Save</button>
  <button wire:click='delete(1)'>Delete</button>
</div>
