// dotnet_client.cs - a .NET application's mail, sent with
// System.Net.Mail.SmtpClient as line-of-business programs do: into a
// pickup folder (SpecifiedPickupDirectory) or over SMTP.
//   dotnet_client.exe pickup FOLDER SUBJECT
//   dotnet_client.exe smtp HOST PORT SUBJECT
using System;
using System.IO;
using System.Net.Mail;
using System.Text;

class DotnetClient
{
    static int Main(string[] args)
    {
        if (args.Length < 3) {
            Console.Error.WriteLine("usage: dotnet_client.exe pickup FOLDER SUBJECT | smtp HOST PORT SUBJECT");
            return 2;
        }
        var m = new MailMessage(new MailAddress("ann@example.org", "Ann Example"),
                                new MailAddress("bob@example.com", "Bob"));
        m.CC.Add("carl@example.com");
        m.Bcc.Add("dora@example.com");
        m.Subject = args[args.Length - 1];
        // Lines that begin with dots and a lone dot: dot-stuffing shows.
        m.Body = "Invoice run finished.\r\n.\r\n..two dots\r\n.one dot\r\nend.\r\n";
        m.Attachments.Add(new Attachment(new MemoryStream(Encoding.ASCII.GetBytes("a,b\r\n1,2\r\n")),
                                         "report.csv", "text/csv"));
        SmtpClient c;
        if (args[0] == "pickup") {
            c = new SmtpClient("localhost");
            c.DeliveryMethod = SmtpDeliveryMethod.SpecifiedPickupDirectory;
            c.PickupDirectoryLocation = args[1];
        } else {
            c = new SmtpClient(args[1], int.Parse(args[2]));
        }
        c.Send(m);
        return 0;
    }
}
