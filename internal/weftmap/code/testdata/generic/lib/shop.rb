class Shop < Base
  def open
    prepare()
    log("x")
  end
  def self.build
    open()
  end
end
def prepare
end
