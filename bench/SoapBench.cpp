// SOAP calls through the generated stub and the SOAP stub adapter to the SOAP
// server on loopback, over keep-alive HTTP: a small call (an int in, an int out)
// and a large result (10,000 rows, about 1 MB), at 1 and 8 calling threads.
// ovo_soap_http_bench is its twin: the same exchanges over HTTP alone.

#include "SoapBench.h"

int main(int argc, char** argv)
{
   int workers = SoapBench::StartBenchmarks(argc, argv);
   if (workers == 0) {
      return 1;
   }
   SoapBench::Framework framework(workers);
   {
      SoapBench::SoapServer server;
      SoapBench::Captured captured = SoapBench::CaptureCases(server.Port());
      SoapBench::HttpClient http(server.Port());
      SoapBench::ResponderClient client(http.Agent());
      BenchSoap::Responder* stub = client.Stub();
      SoapBench::RegisterCase("small", static_cast<int64_t>(captured.small.responseBody.size()),
                              [stub] { return SoapBench::CallSmall(stub); });
      SoapBench::RegisterCase("large", static_cast<int64_t>(captured.large.responseBody.size()),
                              [stub] { return SoapBench::CallLarge(stub); });
      OvoBench::RunBenchmarks("SOAP: generated stub, SOAP stub adapter and SOAP server, " +
                              std::to_string(workers) + " pool workers");
   }
   return 0;
}
