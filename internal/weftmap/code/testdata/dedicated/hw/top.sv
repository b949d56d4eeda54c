package pkg;
  typedef logic [7:0] byte_t;
endpackage

module adder(input a, input b, output y);
  import pkg::*;
  assign y = a ^ b;
  function automatic logic parity(input logic x);
    return ^x;
  endfunction
  task reset_all;
  endtask
endmodule

module top;
  adder u1(.a(1'b0), .b(1'b1), .y());
  adder u2(.a(1'b1), .b(1'b1), .y());
endmodule

function int helper(int x);
  return x;
endfunction
