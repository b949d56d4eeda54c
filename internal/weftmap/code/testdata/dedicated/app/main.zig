const std = @import("std");
const util = @import("lib/util.zig");
const print = std.debug.print;

const Point = struct {
    x: i32,

    pub fn init() Point {
        return Point{ .x = 0 };
    }

    pub fn len(self: Point) i32 {
        _ = self;
        return init().x;
    }
};

const Color = enum { red, green };

pub fn main() void {
    std.debug.print("hi", .{});
    const p = Point.init();
    _ = p;
    main();
    helper();
}
