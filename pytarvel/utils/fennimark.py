import os
import math

import numpy as np
import ot
import torch
from torch import nn
import torch.nn.functional as F
import torchvision.transforms as transforms
import torchvision.utils as vutils
import torchvision.models as models
from torchvision import transforms

from pytarvel.tensor import tensor
from pytarvel.utils.storage import load_parameters
import warnings as _warnings
with _warnings.catch_warnings():
    # imghdr is deprecated in this interpreter; it still decides what counts as an image here
    _warnings.simplefilter("ignore", DeprecationWarning)
    import imghdr
del _warnings
import torch.utils.data as data
from PIL import Image
from scipy import linalg
from pytarvel.nn import Module, ConvT2D, BatchNorm2d, ReLu, Self_Conv_Attention, Tanh
import contextlib
import contextvars
import errno
import fcntl
import functools
import stat
import sys
from pytarvel.utils._folder_files import FolderByDescriptor, REACH_FLAGS


def giveName(iter):
    return str(iter).zfill(7)


class ImageDataset(data.Dataset):
    def __init__(self, data_dir, transform=None, recursive_search=False):
        super(ImageDataset, self).__init__()
        self.data_dir = os.path.expanduser(data_dir)
        self.transform = transform
        self.imgpaths = self.__load_imgpaths_from_dir(self.data_dir, walk=recursive_search)

    def __len__(self):
        return len(self.imgpaths)

    def __getitem__(self, index, color_format="RGB"):
        img = Image.open(self.imgpaths[index])
        img = img.convert(color_format)
        if self.transform is not None:
            img = self.transform(img)
        return img

    def __is_imgfile(self, filepath):
        filepath = os.path.expanduser(filepath)
        if not os.path.isfile(filepath):
            return False
        return bool(imghdr.what(filepath))

    def __load_imgpaths_from_dir(self, dirpath, walk=False):
        imgpaths = []
        dirpath = os.path.expanduser(dirpath)
        if walk:
            for root, _, files in os.walk(dirpath):
                for name in files:
                    path = os.path.join(root, name)
                    if self.__is_imgfile(path):
                        imgpaths.append(path)
        else:
            for name in os.listdir(dirpath):
                path = os.path.join(dirpath, name)
                if self.__is_imgfile(path):
                    imgpaths.append(path)
        return imgpaths


def make_dataset(dataset, dataroot, imageSize):
    dataset = ImageDataset(dataroot, transform(imageSize, True, True, True, True))
    assert dataset
    return dataset


def transform(imsize, resize, totensor, normalize, centercrop):
    options = []
    if centercrop:
        options.append(transforms.CenterCrop(160))
    if resize:
        options.append(transforms.Resize((imsize, imsize)))
    if totensor:
        options.append(transforms.ToTensor())
    if normalize:
        options.append(transforms.Normalize((0.5, 0.5, 0.5), (0.5, 0.5, 0.5)))
    return transforms.Compose(options)


def sampleFake(netG, nz, sampleSize, batchSize, saveFolder):
    print("sampling fake images ...")
    saveFolder = saveFolder + "0/"
    with _sample_folder(saveFolder) as folder:
        folder.make()
        folder.written = []
        iter = 0
        for i in range(0, 1 + sampleSize // batchSize):
            noise = tensor.randn([batchSize, nz, 1, 1])
            fake = netG(noise)
            if isinstance(fake, tuple):
                fake = fake[0]
            fake = torch.from_numpy(fake.to_numpy())
            for j in range(len(fake.data)):
                if iter < sampleSize:
                    if not torch.isfinite(fake.data[j]).all():
                        # a PNG would show NaN as black and infinity as white, and the scores would rate that
                        raise ValueError(f"sampleFake: the generator returned non-finite values (NaN or infinity) "
                                         f"in image {iter}; such an image cannot be written as a sample")
                    _write_sample(fake.data[j], folder, iter)
                iter += 1
                if iter >= sampleSize:
                    break
    return None


@contextlib.contextmanager
def _sample_folder(folder):
    """The folder that a sampler writes as the sample folder ``folder``: the one this run holds under that name,
    through the descriptor it was locked by, so that every image reaches the folder locked, wherever it now is;
    with none held, the folder at that path, opened at the first write and reached through that descriptor."""
    held = _held_sample_folder(folder)
    if held is not None:
        yield held
        return
    opened = _SampleFolder(folder)
    try:
        yield opened
    finally:
        opened.close()


class _SampleFolder(FolderByDescriptor):
    """A sample folder at its path. ``written`` names the files that its latest sampler call wrote, in order (None
    before any): the score pipeline extracts features of exactly those, never of older files left in it."""

    written = None

    def make(self):
        """Makes the folder, parents included; an error is ignored: the first write says what is wrong."""
        try:
            os.makedirs(self.folder)
        except OSError:
            pass


def _write_sample(image, folder, index):
    """One image in [-1, 1] as the PNG numbered ``index`` in ``folder`` (a ``_SampleFolder``); its name joins the
    folder's ``written``."""
    name = giveName(index) + ".png"
    # a file object: the format is named, as the temporary file's name does not end in .png
    folder.write(name, lambda file: vutils.save_image(image.mul(0.5).add(0.5), file, format="PNG"))
    folder.written.append(name)


def sampleTrue(dataset, imageSize, dataroot, sampleSize, batchSize, saveFolder, workers=4):
    print("sampling real images ...")
    saveFolder = saveFolder + "0/"
    dataset = make_dataset(dataset, dataroot, imageSize)
    # the same crop rule as the feature saver: a small real image is scaled, never framed in black
    if hasattr(dataset, "transform"):
        dataset.transform = _crop_only_large_images(dataset.transform)
    dataloader = torch.utils.data.DataLoader(dataset, shuffle=True, batch_size=batchSize,
                                             num_workers=int(workers))
    with _sample_folder(saveFolder) as folder:
        if not os.path.exists(saveFolder):
            folder.make()
        # One file per image (never a grid of a batch): the feature saver scores every file as one image.
        folder.written = []
        iter = 0
        if iter >= sampleSize:
            return None
        with _batches(dataloader) as batches:
            for img in batches:
                for image in img:
                    _write_sample(image, folder, iter)
                    iter += 1
                    if iter >= sampleSize:
                        return None
    return None


@contextlib.contextmanager
def _batches(loader):
    """The batches of ``loader``, its worker processes shut down as the block ends, however it ends. Left to the
    garbage collector (an error's traceback holds the iterator), their shutdown runs beside the finalizers of its
    queues' pipes and closes a pipe's descriptor a second time: by then, perhaps, a file the program opened since."""
    batches = iter(loader)
    try:
        yield batches
    finally:
        shutdown = getattr(batches, "_shutdown_workers", None)     # none without worker processes
        if shutdown is not None:
            shutdown()


class ConvNetFeatureSaver(object):
    def __init__(self, model="vgg16", dataroot="../testceleba", workers=4, batchSize=64, imgsize=64):
        """
        model: inception_v3, vgg13, vgg16, vgg19, resnet18, resnet34,
               resnet50, resnet101, or resnet152
        """
        self.imgsize = imgsize
        self.dataroot = dataroot
        self.model = model
        self.batch_size = batchSize
        self.workers = workers
        if self.model.find("vgg") >= 0:
            self.vgg = _pretrained(model)().eval()
            self.trans = transforms.Compose([
                transforms.Resize(224),
                transforms.ToTensor(),
                transforms.Normalize((0.485, 0.456, 0.406), (0.229, 0.224, 0.225)),
            ])
        elif self.model.find("resnet") >= 0:
            resnet = _pretrained(model)()
            resnet.eval()
            resnet_feature = nn.Sequential(resnet.conv1, resnet.bn1, resnet.relu, resnet.maxpool,
                                           resnet.layer1, resnet.layer2, resnet.layer3, resnet.layer4).eval()
            self.resnet = resnet
            self.resnet_feature = resnet_feature
            self.trans = transforms.Compose([
                transforms.Resize(224),
                transforms.ToTensor(),
                transforms.Normalize((0.485, 0.456, 0.406), (0.229, 0.224, 0.225)),
            ])
        elif self.model == "inception" or self.model == "inception_v3":
            inception = _pretrained("inception_v3")(transform_input=False).eval()
            inception_feature = nn.Sequential(inception.Conv2d_1a_3x3,
                                              inception.Conv2d_2a_3x3,
                                              inception.Conv2d_2b_3x3,
                                              nn.MaxPool2d(3, 2),
                                              inception.Conv2d_3b_1x1,
                                              inception.Conv2d_4a_3x3,
                                              nn.MaxPool2d(3, 2),
                                              inception.Mixed_5b,
                                              inception.Mixed_5c,
                                              inception.Mixed_5d,
                                              inception.Mixed_6a,
                                              inception.Mixed_6b,
                                              inception.Mixed_6c,
                                              inception.Mixed_6d,
                                              inception.Mixed_7a,
                                              inception.Mixed_7b,
                                              inception.Mixed_7c,
                                              ).eval()
            self.inception = inception
            self.inception_feature = inception_feature
            self.trans = transforms.Compose([
                transforms.Resize(299),
                transforms.ToTensor(),
                transforms.Normalize((0.5, 0.5, 0.5), (0.5, 0.5, 0.5)),
            ])
        else:
            raise NotImplementedError

    def save(self, imgFolder, save2disk=False):
        chain = _crop_only_large_images(transform(self.imgsize, True, True, True, True))
        held = getattr(self, "_held_folder", None)
        # a sample folder that the run holds is read where it was locked, never at a path that may name another now
        dataset = ImageDataset(self.dataroot, chain) if held is None else _FolderImages(held, chain)
        selected = getattr(self, "_selected_files", None)
        if selected is not None:
            dataset.imgpaths = [p for p in dataset.imgpaths if os.path.basename(p) in selected]
        dataloader = torch.utils.data.DataLoader(dataset, batch_size=self.batch_size, num_workers=self.workers)

        print("extracting features...")
        feature_pixl, feature_conv, feature_smax, feature_logit = [], [], [], []
        with _batches(dataloader) as batches:
            for img in batches:
                print(img.shape)
                with torch.no_grad():
                    if self.model.find("vgg") >= 0:
                        maps = self.vgg.features(img)
                        fconv = maps.view(img.size(0), -1)
                        flogit = self.vgg.classifier(torch.flatten(self.vgg.avgpool(maps), 1))
                    elif self.model.find("resnet") >= 0:
                        # two means, no squeeze: a last batch of one image keeps its row
                        fconv = self.resnet_feature(img).mean(3).mean(2)
                        flogit = self.resnet.fc(fconv)
                    elif self.model == "inception" or self.model == "inception_v3":
                        fconv = self.inception_feature(img).mean(3).mean(2)
                        flogit = self.inception.fc(fconv)
                    else:
                        raise NotImplementedError
                    fsmax = F.softmax(flogit, dim=1)
                    feature_pixl.append(img)
                    feature_conv.append(fconv.data.cpu())
                    feature_logit.append(flogit.data.cpu())
                    feature_smax.append(fsmax.data.cpu())

        feature_pixl = torch.cat(feature_pixl, 0).to("cpu")
        feature_conv = torch.cat(feature_conv, 0).to("cpu")
        feature_logit = torch.cat(feature_logit, 0).to("cpu")
        feature_smax = torch.cat(feature_smax, 0).to("cpu")

        if save2disk:
            torch.save(feature_pixl, os.path.join(imgFolder, "feature_pixl.pth"))
            torch.save(feature_conv, os.path.join(imgFolder, "feature_conv.pth"))
            torch.save(feature_logit, os.path.join(imgFolder, "feature_logit.pth"))
            torch.save(feature_smax, os.path.join(imgFolder, "feature_smax.pth"))

        return feature_pixl, feature_conv, feature_logit, feature_smax


class _FolderImages(ImageDataset):
    """The images directly in a ``FolderByDescriptor``, found and opened through it as ``ImageDataset`` finds and
    opens those of a path; ``imgpaths`` gives their paths as the folder's name and theirs."""

    def __init__(self, folder, transform=None):
        data.Dataset.__init__(self)
        self.data_dir = folder.folder
        self.transform = transform
        self.folder = folder
        self.imgpaths = [folder.folder + name for name in folder.regular_files() if self._is_image(name)]

    def _is_image(self, name):
        with self.folder.open(name) as file:
            return bool(imghdr.what(None, file.read(32)))

    def __getitem__(self, index, color_format="RGB"):
        with self.folder.open(os.path.basename(self.imgpaths[index])) as file:
            img = Image.open(file).convert(color_format)
        if self.transform is not None:
            img = self.transform(img)
        return img


def _pretrained(name):
    """The constructor ``models.<name>`` with its pretrained weights, which must already be on disk.

    Nothing is ever downloaded: when torchvision can name the weights file, it has to be in the
    hub cache folder, otherwise FileNotFoundError says which file belongs where.
    """
    builder = getattr(models, name)
    if hasattr(models, "list_models") and name in models.list_models():
        # only registered networks have weights to look for; for any other name (a sub-module such as
        # models.resnet) the call below raises its own error
        from urllib.parse import urlparse
        weights = models.get_model_weights(name).IMAGENET1K_V1
        file_name = os.path.basename(urlparse(weights.url).path)
        folder = os.path.join(torch.hub.get_dir(), "checkpoints")
        if not os.path.isfile(os.path.join(folder, file_name)):
            raise FileNotFoundError(
                f"pretrained weights {file_name!r} for {name} are not in {folder!r}; "
                "copy the file there (nothing is downloaded)")

    def build(**kwargs):
        return builder(pretrained=True, **kwargs)
    return build


class _CropIfLarge:
    """Centre crop that leaves images smaller than the crop alone instead of padding them with black."""

    def __init__(self, crop):
        self.crop = crop
        self.size = crop.size

    def __call__(self, img):
        width, height = img.size
        if width >= self.size[1] and height >= self.size[0]:
            return self.crop(img)
        return img

    def __repr__(self):
        return f"{type(self).__name__}({self.crop!r})"


def _crop_only_large_images(chain):
    steps = getattr(chain, "transforms", None)
    if steps and isinstance(steps[0], transforms.CenterCrop):
        steps[0] = _CropIfLarge(steps[0])
    return chain


def distance(X, Y, sqrt):
    nX = X.size(0)
    nY = Y.size(0)
    X = X.view(nX, -1)
    X2 = (X * X).sum(1).resize_(nX, 1)
    Y = Y.view(nY, -1)
    Y2 = (Y * Y).sum(1).resize_(nY, 1)

    M = torch.zeros(nX, nY)
    M.copy_(X2.expand(nX, nY) + Y2.expand(nY, nX).transpose(0, 1) - 2 * torch.mm(X, Y.transpose(0, 1)))

    del X, X2, Y, Y2

    if sqrt:
        M = ((M + M.abs()) / 2).sqrt()

    return M


def wasserstein(M, sqrt):
    if sqrt:
        M = M.abs().sqrt()
    emd = ot.emd2([], [], M.numpy())

    return emd


class Score_knn:
    acc = 0
    acc_real = 0
    acc_fake = 0
    precision = 0
    recall = 0
    tp = 0
    fp = 0
    fn = 0
    tn = 0


def knn(Mxx, Mxy, Myy, k, sqrt):
    n0 = Mxx.size(0)
    n1 = Myy.size(0)
    label = torch.cat((torch.ones(n0), torch.zeros(n1)))
    M = torch.cat((torch.cat((Mxx, Mxy), 1), torch.cat((Mxy.transpose(0, 1), Myy), 1)), 0)
    if sqrt:
        M = M.abs().sqrt()
    INFINITY = float("inf")
    idx = (M + torch.diag(INFINITY * torch.ones(n0 + n1))).topk(k, 0, False)[1]

    count = torch.zeros(n0 + n1)
    for i in range(0, k):
        count = count + label.index_select(0, idx[i])
    pred = torch.ge(count, (float(k) / 2) * torch.ones(n0 + n1)).float()

    s = Score_knn()
    s.tp = (pred * label).sum()
    s.fp = (pred * (1 - label)).sum()
    s.fn = ((1 - pred) * label).sum()
    s.tn = ((1 - pred) * (1 - label)).sum()
    s.precision = s.tp / (s.tp + s.fp + 1e-10)
    s.recall = s.tp / (s.tp + s.fn + 1e-10)
    s.acc_real = s.tp / (s.tp + s.fn)
    s.acc_fake = s.tn / (s.tn + s.fp)
    s.acc = torch.eq(label, pred).float().mean()
    s.k = k

    return s


def mmd(Mxx, Mxy, Myy, sigma):
    scale = Mxx.mean()
    Mxx = torch.exp(-Mxx / (scale * 2 * sigma * sigma))
    Mxy = torch.exp(-Mxy / (scale * 2 * sigma * sigma))
    Myy = torch.exp(-Myy / (scale * 2 * sigma * sigma))
    mmd = Mxx.mean() + Myy.mean() - 2 * Mxy.mean()
    # Rounding on nearly equal sets can leave the estimate a hair below zero: that is a distance of 0.
    estimate = float(mmd)
    if estimate < 0:
        estimate = 0.0
    return math.sqrt(estimate)


def entropy_score(X, Y, epsilons):
    Mxy = distance(X, Y, False)
    scores = []
    for epsilon in epsilons:
        scores.append(ent(Mxy.t(), epsilon))

    return scores


def ent(M, epsilon):
    n0 = M.size(0)
    n1 = M.size(1)
    neighbors = M.lt(epsilon).float()
    sums = neighbors.sum(0).repeat(n0, 1)
    sums[sums.eq(0)] = 1
    neighbors = neighbors.div(sums)
    probs = neighbors.sum(1) / n1
    rem = 1 - probs.sum()
    if rem < 0:
        rem = 0
    probs = torch.cat((probs, rem * torch.ones(1)), 0)
    e = {}
    e["probs"] = probs
    probs = probs[probs.gt(0)]
    e["ent"] = -probs.mul(probs.log()).sum()

    return e


eps = 1e-20


def inception_score(X, /):
    kl = X * ((X + eps).log() - (X.mean(0) + eps).log().expand_as(X))
    score = np.exp(kl.sum(1).mean())

    return score


def mode_score(X, Y):
    kl1 = X * ((X + eps).log() - (X.mean(0) + eps).log().expand_as(X))
    kl2 = X.mean(0) * ((X.mean(0) + eps).log() - (Y.mean(0) + eps).log())
    score = np.exp(kl1.sum(1).mean() - kl2.sum())

    return score


def fid(X, Y):
    m = X.mean(0)
    m_w = Y.mean(0)
    X_np = X.numpy()
    Y_np = Y.numpy()

    C = np.cov(X_np.transpose())
    C_w = np.cov(Y_np.transpose())
    C_C_w_sqrt = linalg.sqrtm(C.dot(C_w), True).real

    score = m.dot(m) + m_w.dot(m_w) - 2 * m_w.dot(m) + \
        np.trace(C + C_w - 2 * C_C_w_sqrt)
    # Nearly identical sets can round to a slightly negative distance; its root is 0, not NaN.
    if score < 0:
        score = score * 0 + 0.0
    return np.sqrt(score)


class Score:
    emd = 0
    mmd = 0
    knn = None


def compute_score(real, fake, k=1, sigma=1, sqrt=True):
    Mxx = distance(real, real, False)
    Mxy = distance(real, fake, False)
    Myy = distance(fake, fake, False)

    s = Score()
    s.emd = wasserstein(Mxy, sqrt)
    s.mmd = mmd(Mxx, Mxy, Myy, sigma)
    s.knn = knn(Mxx, Mxy, Myy, k, sqrt)

    return s


def compute_score_raw(dataset, imageSize, dataroot, sampleSize, batchSize, saveFolder_r, saveFolder_f, netG, nz,
                      conv_model="resnet18", workers=4):
    _refuse_shared_sample_folder(saveFolder_r, saveFolder_f)
    # From the first write to the last read the sample folders are this call's alone: another run that
    # uses one of them waits instead of scoring a mixture of both runs' files. A folder moved away or removed
    # meanwhile lets the next run in at once: the samples are written and read in the folders locked, wherever
    # they now are, and each step first makes sure the paths still name them.
    with _sample_folder_locks(saveFolder_r + "0/", saveFolder_f + "0/") as still_held:
        step = functools.partial(_held_step, still_held)
        still_held()
        step(_run_sampler, sampleTrue, saveFolder_r, dataset, imageSize, dataroot, sampleSize, batchSize,
             saveFolder_r, workers=workers)
        still_held()
        step(_run_sampler, sampleFake, saveFolder_f, netG, nz, sampleSize, batchSize, saveFolder_f)

        # Inception's block sequence needs its native input size; the other networks take the samples as written.
        native_size = {"imgsize": 299} if conv_model in ("inception", "inception_v3") else {}
        convnet_feature_saver = ConvNetFeatureSaver(model=conv_model, batchSize=batchSize, workers=workers,
                                                    dataroot=dataroot, **native_size)
        still_held()
        feature_r = step(_features_of_sample, convnet_feature_saver, saveFolder_r)
        feature_f = step(_features_of_sample, convnet_feature_saver, saveFolder_f)
        still_held()

    score = np.zeros(31)
    score_dict = {}
    feat_keys = {0: "feature_pixl", 1: "feature_conv", 2: "feature_logit", 3: "feature_smax"}
    for i in range(0, 4):
        print("compute score in space: " + str(i))
        Mxx = distance(feature_r[i], feature_r[i], False)
        Mxy = distance(feature_r[i], feature_f[i], False)
        Myy = distance(feature_f[i], feature_f[i], False)

        score[i * 7] = wasserstein(Mxy, True)
        score_dict[feat_keys[i] + "_wasserstein"] = score[i * 7]
        score[i * 7 + 1] = mmd(Mxx, Mxy, Myy, 1)
        score_dict[feat_keys[i] + "_mmd"] = score[i * 7 + 1]
        tmp = knn(Mxx, Mxy, Myy, 1, False)
        score[(i * 7 + 2):(i * 7 + 7)] = tmp.acc, tmp.acc_real, tmp.acc_fake, tmp.precision, tmp.recall
        for field in ("acc", "acc_real", "acc_fake", "precision", "recall"):
            score_dict[feat_keys[i] + "_knn." + field] = getattr(tmp, field).detach().numpy().item()

    score[28] = inception_score(feature_f[3])
    score[29] = mode_score(feature_r[3], feature_f[3])
    score[30] = fid(feature_r[3], feature_f[3])
    score_dict["inception_score"] = score[28]
    score_dict["mode_score"] = score[29]
    score_dict["fid"] = score[30]
    return score, score_dict


def _held_step(still_held, run, *args, **kwargs):
    """``run(*args, **kwargs)``, a step of a score run. A folder removed under a step fails its writes, and a
    loader's worker process refuses to read a folder moved away: such an ``OSError`` is preceded by the check of
    the folders held, so that the run stops with the error that names the folder."""
    try:
        return run(*args, **kwargs)
    except OSError:
        still_held()
        raise


def _refuse_shared_sample_folder(saveFolder_r, saveFolder_f):
    """Refuses real and generated sample folders that are one directory. One path (or links to one) is refused
    before anything is made; two mounts of one directory show only by device and inode, so both folders are
    made first, as the locks would make them."""
    shared = os.path.realpath(saveFolder_r + "0/")
    other = os.path.realpath(saveFolder_f + "0/")
    if shared != other:
        for folder in (shared, other):
            os.makedirs(folder, exist_ok=True)
        if not os.path.samefile(shared, other):
            return
    raise ValueError(f"saveFolder_r {saveFolder_r!r} and saveFolder_f {saveFolder_f!r} name the same sample "
                     f"folder {shared!r}: the generated images would overwrite the real ones")


_LOCK_NAME = ".sample.lock"


@contextlib.contextmanager
def _sample_folder_locks(*folders):
    """Exclusive locks on the sample folders and their lock files, each taken once however many folders lead to it
    (one directory under two paths, or lock files hard-linked to one: a second flock of one file in this process
    would wait for ever), in one global order so that two runs cannot deadlock. The opened file's device and
    inode tell the locks apart, as no path does.

    A lock file can be removed, or another renamed over it, while a run holds it (a clean-up, a sync): a later run
    would make or open the new file and lock that. The folder's own lock keeps it out while the folder stays where
    it is, as a folder that holds files cannot be removed or renamed over; and a lock whose path names another file
    once it is taken was waited for in vain: then every lock taken is let go and all are taken again, in the same
    order. A folder can still be moved away, or emptied and removed, and made again, and the next run then locks
    the new one at once: the block gets a check to call before each step, which raises an ``OSError`` naming the
    first folder whose path no longer names the folder locked (the locks are let go as the error leaves the block).
    Meanwhile the module's samplers, and the reading of their samples, reach each folder of this thread's block
    through the descriptor it was locked by, never by its path.

    A lock that another run holds is waited for, after saying once on standard error which one it is."""
    told = set()
    while True:
        with contextlib.ExitStack() as held:
            places = _lock_all(folders, held, told)
            if places is not None:
                held.enter_context(_reached_through_locks(places))
                yield functools.partial(_refuse_moved_folders, places)
                return


# Sample folder as given -> its _HeldFolder, for the samplers of the thread (or task) that holds their locks: a
# second run in another thread, in a folder made at the path of one moved away, has its own.
_held_sample_folders = contextvars.ContextVar("_held_sample_folders", default=None)


@contextlib.contextmanager
def _reached_through_locks(places):
    held = {**(_held_sample_folders.get() or {}), **{place.folder: place for place in places}}
    token = _held_sample_folders.set(held)
    try:
        yield
    finally:
        _held_sample_folders.reset(token)


def _held_sample_folder(folder):
    """The ``_HeldFolder`` that this thread's run holds as the sample folder ``folder``, or None."""
    return (_held_sample_folders.get() or {}).get(folder)


class _HeldFolder(_SampleFolder):
    """A sample folder as a run locked it: the folder as given, its real path, the (device, inode) locked there and a
    descriptor of it, the one it was locked through (or, when it cannot be read, one that only reaches its files).
    Its samples are written and read through that descriptor. A loader's worker process, which may not share it,
    opens the folder at its path and reaches it only if it is the folder locked."""

    def __init__(self, folder, real):
        super().__init__(folder)
        self.real = real
        self.identity = None
        self.descriptor = None
        self._owner = os.getpid()

    @contextlib.contextmanager
    def reached(self):
        if os.getpid() == self._owner:
            yield self.descriptor
            return
        try:
            descriptor = os.open(self.real, REACH_FLAGS | os.O_NOFOLLOW)
        except (FileNotFoundError, NotADirectoryError):
            raise self.moved_away() from None
        try:
            status = os.fstat(descriptor)
            if (status.st_dev, status.st_ino) != self.identity:
                raise self.moved_away()
            yield descriptor
        finally:
            os.close(descriptor)

    def make(self):
        """Nothing: a folder held is where it was locked, and nothing is made at its path."""

    def still_there(self):
        return _names(self.real, self.identity)

    def moved_away(self):
        gone = not os.path.lexists(self.real)
        return OSError(errno.ENOENT if gone else errno.ESTALE,
                       "the sample folder was moved away or removed while this run held its lock{}, and another run "
                       "may use its path now: this run stops rather than write or score samples there".format(
                           "" if gone else ", and another was made in its place"), self.folder)


def _lock_all(folders, held, told):
    """Takes the locks of ``folders`` (their release goes on ``held``) and returns a ``_HeldFolder`` for each: the
    folder as given, its real path, the (device, inode) locked there and a descriptor of it; None, after the first
    lock whose path no longer names the locked file, with the others left to ``held`` to let go. A lock that is busy
    is named on standard error, once for all the tries that share ``told``, before it is waited for."""
    locks, places = {}, []
    for folder in folders:
        real = os.path.realpath(folder)
        os.makedirs(real, exist_ok=True)
        place = _HeldFolder(folder, real)
        places.append(place)
        for path, opened in ((real, _open_folder), (os.path.join(real, _LOCK_NAME), _open_lock_file)):
            descriptor = opened(path)
            if descriptor is None:
                continue
            held.callback(os.close, descriptor)
            status = os.fstat(descriptor)
            identity = (status.st_dev, status.st_ino)
            lock = locks.setdefault(identity, (descriptor, stat.S_ISDIR(status.st_mode), []))
            lock[2].append(path)
            if path == real:
                place.identity, place.descriptor = identity, descriptor
    for identity in sorted(locks):
        descriptor, is_folder, paths = locks[identity]
        try:
            _lock_telling(descriptor, paths[0], is_folder, told)
        except OSError as error:
            if is_folder and error.errno in _FOLDER_UNLOCKABLE:
                continue
            raise
        held.callback(_unlock_in, os.getpid(), descriptor)
        if not all(_names(path, identity) for path in paths):
            return None
    for place in places:
        if place.descriptor is None:  # a folder that cannot be read: the one its path names once locked
            try:
                descriptor = os.open(place.real, REACH_FLAGS | os.O_NOFOLLOW)
            except (FileNotFoundError, NotADirectoryError):
                return None
            held.callback(os.close, descriptor)
            status = os.fstat(descriptor)
            place.identity, place.descriptor = (status.st_dev, status.st_ino), descriptor
    return places


def _lock_telling(descriptor, path, is_folder, told):
    """An exclusive flock of ``descriptor``; when another run holds it, ``path`` is named on standard error (the
    first time for ``told``) before the wait, as a run waits as long as the holder lives."""
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return
    except BlockingIOError:
        pass
    if path not in told:
        told.add(path)
        what = "sample folder" if is_folder else "sample-folder lock file"
        print(f"waiting for the {what} {path!r}: another run holds its lock", file=sys.stderr, flush=True)
    fcntl.flock(descriptor, fcntl.LOCK_EX)


def _refuse_moved_folders(places):
    """Raises an ``OSError`` naming the first folder whose path no longer names (links not followed) the folder
    that was locked there: whatever is there now may be another run's."""
    for place in places:
        if not place.still_there():
            raise place.moved_away()


def _open_folder(folder):
    """A descriptor to lock the folder itself through, or None when it cannot be read (write and search rights
    are enough for the samples): its lock file's lock is then the only one."""
    try:
        return os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except PermissionError:
        return None


# How a file system that cannot lock a directory opened read-only refuses (one that lends flock from the server's
# byte-range locks asks for write access): the lock file's lock is then the only one.
_FOLDER_UNLOCKABLE = (errno.EBADF, errno.ENOLCK, errno.EOPNOTSUPP, errno.EINVAL)


def _names(path, identity):
    """Whether ``path`` itself (not what a link there points to) is the file of ``identity`` (device, inode)."""
    try:
        status = os.stat(path, follow_symlinks=False)
    except (FileNotFoundError, NotADirectoryError):
        return False
    return (status.st_dev, status.st_ino) == identity


def _open_lock_file(path):
    """A descriptor to lock ``path`` through. A lock file that another user left (mode 0644) cannot be opened for
    writing, and a lock needs no write access: it is then opened read-only, and never created that way.

    The folder may be shared, so whatever another user put under the lock's name is neither followed nor waited
    on: a symbolic link is not opened (nothing outside the folder is made or touched), a pipe does not hold up
    the open, and anything but a regular file is refused with an ``OSError`` that names the lock file."""
    flags = os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC
    try:
        try:
            descriptor = os.open(path, os.O_RDWR | os.O_CREAT | flags, 0o666)
        except PermissionError as refused:
            try:
                descriptor = os.open(path, os.O_RDONLY | flags)
            except FileNotFoundError:
                raise refused from None
    except OSError as error:
        if error.errno not in _REFUSED_OPEN_ERRORS:
            raise
        try:
            kind = _kind_of(os.lstat(path).st_mode)
        except OSError:
            kind = "file of another kind"
        raise _not_a_lock_file(path, error.errno, kind) from error
    try:
        mode = os.fstat(descriptor).st_mode
        if not stat.S_ISREG(mode):
            raise _not_a_lock_file(path, errno.EISDIR if stat.S_ISDIR(mode) else errno.EINVAL, _kind_of(mode))
        os.set_blocking(descriptor, True)
    except BaseException:
        os.close(descriptor)
        raise
    return descriptor


# How opening a lock name that is no regular file fails: a link under O_NOFOLLOW, a directory opened for
# writing, a socket (or a device without its driver).
_REFUSED_OPEN_ERRORS = (errno.ELOOP, errno.EISDIR, errno.ENXIO)

# Bound here, after the names the module has always bound first, in their order.
from pytarvel.utils.storage import _kind_of  # noqa: E402


def _not_a_lock_file(path, code, kind):
    return OSError(code, "the sample-folder lock file is a {}, not a regular file, and is not used: remove it or "
                         "choose another sample folder".format(kind), path)


def _unlock_in(owner, descriptor):
    """Unlocks explicitly, since a process forked meanwhile (a data loader's worker) shares the descriptor and
    keeps the lock while it lives; but only in the locking process, as the lock is one for them all: a forked
    child that leaves the block must not free it under its parent."""
    if os.getpid() == owner:
        fcntl.flock(descriptor, fcntl.LOCK_UN)


def _file_states(folder):
    """Name -> (mtime in ns, ctime in ns, size, inode) of the regular files directly in ``folder`` (a
    ``FolderByDescriptor``)."""
    try:
        files = folder.regular_files()
    except FileNotFoundError:
        return {}
    return {name: (st.st_mtime_ns, st.st_ctime_ns, st.st_size, st.st_ino) for name, st in files.items()}


def _run_sampler(sampler, saveFolder, *args, **kwargs):
    """Call a sampler and record which files of its sample folder the scores are to read.

    The module's samplers record their exact list in the folder's ``written``. A sampler that records none (one a
    user put in their place) is taken to have written the files that it created or rewrote during the call in the
    folder held, which it may have written by its path.
    """
    with _sample_folder(saveFolder + "0/") as folder:
        folder.written = None
        before = _file_states(folder)
        sampler(*args, **kwargs)
        if folder.written is None:
            folder.written = [name for name, state in _file_states(folder).items() if before.get(name) != state]


def _features_of_sample(saver, saveFolder):
    """Feature sets of exactly the images that this call's sampler wrote for ``saveFolder``."""
    folder = saveFolder + "0/"
    held = _held_sample_folder(folder)
    saver.dataroot = folder
    saver._selected_files = None if held is None else held.written
    saver._held_folder = held
    try:
        return saver.save(saveFolder)
    finally:
        del saver._selected_files, saver._held_folder


def findAllFile(base):
    for root, ds, fs in os.walk(base):
        for f in fs:
            fullname = os.path.join(root, f)
            if "D" not in f:
                yield fullname


def run_multi_models_gan_metric_on_tarvel(config_model=None):
    if config_model is None:
        config_model = config()
    rlt = []
    if not os.path.exists(config_model.save_result_dir):
        os.mkdir(config_model.save_result_dir)
    completed = False
    try:
        for path in findAllFile(config_model.model_path):
            parameters = _load_regular_parameter_file(path)
            if parameters is None:
                continue
            config_model.tarvel_G.load_state_dict(parameters)
            print("##########" + str(path) + "##############load_state_dict done ###################")
            score, score_dict = compute_score_raw("custom", config_model.image_size, config_model.dataroot,
                                                  config_model.sampleSize, config_model.batchSize,
                                                  config_model.saveFolder_r, config_model.saveFolder_f,
                                                  config_model.tarvel_G, config_model.nz)
            print(score_dict)
            print(score)
            rlt.append(score)
        completed = True
    finally:
        # Whatever ends the run early (an error, Ctrl-C), the rows scored so far are kept; with nothing
        # scored an earlier report stays as it was.
        if not completed and rlt:
            _write_report(config_model.save_result_dir, rlt)
    _write_report(config_model.save_result_dir, rlt)


def _load_regular_parameter_file(path):
    """The parameters of ``path``, or None when it is no regular file (a pipe, a socket, a broken link).

    The file is opened without blocking and checked on the open descriptor, so a pipe put in its
    place meanwhile cannot stall the run.
    """
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            return None
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        return None
    with open(descriptor, "rb") as file:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            return None
        return load_parameters(file)


def _write_report(folder, rows):
    path = os.path.join(folder, "tarvel_angle_quantum_sagan_metric.txt")
    temporary = path + ".tmp-%d" % os.getpid()
    try:
        np.savetxt(temporary, np.array(rows))
        os.replace(temporary, path)
    finally:
        if os.path.exists(temporary):
            os.remove(temporary)


class Generator(Module):
    """Generator."""

    def __init__(self, image_size=64, z_dim=100, conv_dim=64):
        super(Generator, self).__init__()
        self.imsize = image_size
        # imsize is a plain attribute a caller may change; the pass depends on the size the layers have
        self._built_image_size = image_size
        repeat_num = int(np.log2(self.imsize)) - 3
        mult = 2 ** repeat_num
        self.layer11 = ConvT2D(z_dim, conv_dim * mult, [4, 4])
        self.layer12 = BatchNorm2d(conv_dim * mult)
        self.layer13 = ReLu()
        curr_dim = conv_dim * mult
        self.layer21 = ConvT2D(curr_dim, int(curr_dim / 2), [4, 4], [2, 2], "same")
        self.layer22 = BatchNorm2d(int(curr_dim / 2))
        self.layer23 = ReLu()
        curr_dim = int(curr_dim / 2)
        self.layer31 = ConvT2D(curr_dim, int(curr_dim / 2), [4, 4], [2, 2], "same")
        self.layer32 = BatchNorm2d(int(curr_dim / 2))
        self.layer33 = ReLu()
        self.attn1 = Self_Conv_Attention(int(curr_dim / 2), int(curr_dim / 4))
        if self.imsize == 64:
            curr_dim = int(curr_dim / 2)
            self.layer41 = ConvT2D(curr_dim, int(curr_dim / 2), [4, 4], [2, 2], "same")
            self.layer42 = BatchNorm2d(int(curr_dim / 2))
            self.layer43 = ReLu()
            curr_dim = int(curr_dim / 2)
        self.last1 = ConvT2D(curr_dim, 3, [4, 4], [2, 2], "same")
        self.last2 = Tanh()
        self.attn2 = Self_Conv_Attention(curr_dim, int(curr_dim / 4))

    def forward(self, z):
        if self._built_image_size != 64:
            # only the 64x64 stack has the fourth block that the pass runs
            raise ValueError(f"this generator was built for image size {self._built_image_size!r}; "
                             "only generators built for image size 64 can be called")
        z = tensor.reshape(z, [z.shape[0], z.shape[1], 1, 1])
        out = self.layer11(z)
        out = self.layer12(out)
        out = self.layer13(out)
        out = self.layer21(out)
        out = self.layer22(out)
        out = self.layer23(out)
        out = self.layer31(out)
        out = self.layer32(out)
        out = self.layer33(out)
        out, p1 = self.attn1(out)
        out = self.layer41(out)
        out = self.layer42(out)
        out = self.layer43(out)
        out, p2 = self.attn2(out)
        out = self.last1(out)
        out = self.last2(out)
        return out, p1, p2


class config:
    def __init__(self):
        self.dataroot = "./testimages"
        self.image_size = 64
        self.batchSize = 4
        self.sampleSize = 100
        self.saveFolder_r = "./saveFolder_r_quantum"
        self.saveFolder_f = "./saveFolder_f_quantum"
        self.nz = 64
        self.model_path = "angle_quantum_models"
        self.tarvel_G = Generator(image_size=self.image_size, z_dim=self.nz)
        self.save_result_dir = "./rlt/"


if __name__ == "__main__":
    files_dir = "./testimages"
    c = config()
    run_multi_models_gan_metric_on_tarvel(c)
