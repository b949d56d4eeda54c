using System.Text;
namespace App.Core {
  public class Service : IService, Base<int> {
    public void Run() { Helper(); this.Stop(); }
    void Helper() {}
  }
}
