defmodule App do
  alias Foo.Bar
  import Logger
  use GenServer

  def run(x) do
    helper(x)
    Bar.go()
    run(x)
    if x, do: IO.puts("y")
  end

  defp helper(y), do: y

  defmodule Inner do
    def deep, do: :ok
  end
end

def top(a) do
  a
end
