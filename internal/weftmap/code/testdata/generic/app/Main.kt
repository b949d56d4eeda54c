import a.b.C
class Main {
  fun run() { helper(); other.go() }
}
object Registry { fun add() {} }
fun helper() {}
