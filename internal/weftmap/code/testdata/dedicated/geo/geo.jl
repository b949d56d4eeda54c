module M

using LinearAlgebra
import Base: show, print

abstract type AbstractPoint end

struct Point <: AbstractPoint
    x::Float64
end

struct Plain
    y::Int
end

function norm2(p::Point)
    println(p.x)
    println(p.x)
    Base.sqrt(p.x)
    norm2(p)
end

area(r) = r * helper(r)

end

top() = 1
