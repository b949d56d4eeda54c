using namespace System.Collections.Generic
using module Foo.Bar

function Get-Data {
    param($x)
    if ($x) { Write-Host "yes" }
    Get-Data
    Invoke-Thing
    Param
    Using x
    return 1
}

function write-host {
    Write-Output "x"
}

class Worker {
    [int] Run() {
        Get-Data
        return 0
    }
}
