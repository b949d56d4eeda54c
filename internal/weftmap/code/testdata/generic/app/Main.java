package app;
import java.util.List;
import a.b.*;
import static a.B.c;
public class Main extends Base<T> implements Runnable {
  public Main() { init(); }
  void init() { run(); other.call(); }
  public void run() {}
}
interface Shape extends Named {}
class Sub extends Main {}
