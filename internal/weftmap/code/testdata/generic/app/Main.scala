import a.b.C
import a.b._
class Main {
  def run(): Unit = { helper(); other.go() }
}
object Util { def helper(): Int = 1 }
